// The report's pictures, drawn with cairo: the short-term loudness curve with
// the sections shaded, a spectrogram, and the channel x section loudness map.
#pragma once

#include <string>

#include "tools/report/measure.h"
#include "tools/report/report_text.h"

namespace velmora::report {

// Writes loudness.png and spectrogram.png into dir (which must exist), and
// channels.png when the report has channels. Each file is written under a
// temporary name and renamed. False with a message naming the file.
bool drawPlots(const std::string& dir, const Report& report, const StereoAudio& audio, std::string& error);

}  // namespace velmora::report
