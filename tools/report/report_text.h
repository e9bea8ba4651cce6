// The report as people read it (a table) and as programs read it (JSON).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/report/measure.h"

namespace velmora::report {

// One channel's gated loudness, soloed and heard through the buses and the
// master, and the notes it starts: the whole piece first, then each span.
struct ChannelLoudness {
    int channel = 0;
    std::string name;
    std::vector<double> lufs;
    std::vector<uint32_t> notes;
};

struct Report {
    std::string source;  // what was measured, for the heading
    Measures measures;
    std::vector<ChannelLoudness> channels;  // empty unless asked for
};

// Seconds as m:ss.s.
std::string formatTime(double seconds);

std::string formatTable(const Report& report);
std::string formatJson(const Report& report);

}  // namespace velmora::report
