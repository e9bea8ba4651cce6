// Fuzzes the score compiler: any text compiles or gives a FILE:LINE message.
// Every section mark of a compiled score is found again by its name on the
// score's timeline, at its own first frame; a compiled score that fits the
// piece encodes to a song the player's loader accepts and that decodes back
// to the same events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/song_tools.h"
#include "tools/timeline.h"

namespace {

bool sameEvents(const std::vector<velmora::TickEvent>& x, const std::vector<velmora::TickEvent>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const velmora::TickEvent& a = x[i];
        const velmora::TickEvent& b = y[i];
        // A note-off's velocity is not kept.
        if (a.tick != b.tick || a.channel != b.channel || a.kind != b.kind || a.data1 != b.data1 ||
            (a.kind != velmora::NoteOff && a.data2 != b.data2))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<velmora::TickEvent> events, decoded;
    double tempo = 0, decodedTempo = 0;
    std::string error;
    std::vector<velmora::tool::SectionMark> marks;
    if (!velmora::tool::compileScore(text, "fuzz.score", events, tempo, error, &marks)) {
        if (error.rfind("fuzz.score:", 0) != 0) __builtin_trap();
        return 0;
    }
    const velmora::tool::Timeline timeline = velmora::tool::Timeline::fromScore(tempo, marks);
    if (timeline.sections().size() != marks.size()) __builtin_trap();
    for (const velmora::tool::Section& section : timeline.sections()) {
        uint32_t frame = 0;
        if (!timeline.resolve(section.name, frame, error) || frame != section.begin) __builtin_trap();
        if (section.end <= section.begin || timeline.positionOf(frame).section != &section) __builtin_trap();
        timeline.describe(frame);
    }
    velmora::tool::formatSections(timeline);
    std::vector<uint8_t> blob;
    if (!velmora::tool::buildSong(events, tempo, blob, error)) return 0;
    if (!velmora::tool::decodeSongTicks(blob.data(), blob.size(), decoded, decodedTempo, error)) __builtin_trap();
    velmora::tool::sortTickEvents(decoded);
    if (!sameEvents(decoded, events)) __builtin_trap();
    return 0;
}
