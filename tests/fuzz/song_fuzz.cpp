// Fuzzes the song loader (splitting the blob and decoding every event) and
// the tool's statistics over what it accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/song.h"
#include "tools/song_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::SongStream streams[velmora::kSongStreams];
    std::vector<velmora::Event> events;
    std::string error;
    if (!velmora::splitSongBlob(data, size, streams, error) || !velmora::buildEventList(streams, events, error)) return 0;
    std::string text;
    velmora::tool::songStatistics(data, size, text, error);
    std::vector<velmora::TickEvent> ticks;
    double tempo = 0;
    velmora::tool::decodeSongTicks(data, size, ticks, tempo, error);
    return 0;
}
