// Fuzzes the Standard MIDI File reader and, for files it accepts, the song
// encoder behind `song build`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/song_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<velmora::TickEvent> events;
    double tempo = 0;
    std::string error;
    if (!velmora::tool::readMidi(data, size, events, tempo, error)) return 0;
    std::vector<uint8_t> blob;
    velmora::tool::buildSong(events, tempo, blob, error);
    return 0;
}
