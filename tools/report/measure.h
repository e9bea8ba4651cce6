// The report's measurements: what a mastering engineer checks in a stereo
// mix, over the whole piece and over named spans of it (the score's sections).
// Works on float audio in [-1, 1] at any rate; the loudness figures come from
// libebur128 and the spectra from FFTW.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmora::report {

// Interleaved stereo, left first, full scale at 1.0.
struct StereoAudio {
    uint32_t rate = 44100;
    std::vector<float> samples;
    size_t frames() const { return samples.size() / 2; }
};

// Frames [begin, end) of the audio, with a name for tables and plots.
struct Span {
    std::string name;
    size_t begin = 0;
    size_t end = 0;
};

constexpr double kSilence = -std::numeric_limits<double>::infinity();
// Octave bands by centre frequency; each spans centre / sqrt 2 .. centre * sqrt 2.
constexpr double kOctaveCentresHz[] = {31.25, 62.5, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr int kOctaveBands = 10;
constexpr const char* kOctaveLabels[] = {"31", "63", "125", "250", "500", "1k", "2k", "4k", "8k", "16k"};
constexpr double kLowBandHz = 120.0;           // "below 120 Hz": a 4th-order low-pass here
constexpr double kShortTermStepSeconds = 0.1;  // the short-term curve's step

struct SpanMeasures {
    Span span;
    // Loudness, LUFS / LU / dBTP; kSilence where the gate leaves nothing.
    double integratedLufs = kSilence;
    double medianShortTermLufs = kSilence;  // over the curve's points inside the span
    double maxShortTermLufs = kSilence;
    double rangeLu = 0;
    double truePeakDbtp = kSilence;
    // Levels.
    double samplePeakDbfs = kSilence;
    uint64_t clippedSamples = 0;  // samples within one output step of the clip limit
    double dcLeft = 0, dcRight = 0;
    // Space: Pearson correlation of left and right (1 when either is constant)
    // and RMS(side) / RMS(mid) (0 for silence, infinite when only the mid is
    // silent), full band and low.
    double correlation = 1, correlationLow = 1;
    double sideToMid = 0, sideToMidLow = 0;
    // Spectrum: each octave band's share of the span's power, in dB.
    double octaveDb[kOctaveBands] = {};
};

struct Spectrogram {
    int columns = 0, rows = 0;
    double lowHz = 0, highHz = 0;  // rows span these on a log scale, row 0 lowest
    std::vector<float> powerDb;    // columns * rows, column-major (column c at c * rows)
};

struct Measures {
    uint32_t rate = 0;
    size_t frames = 0;
    double clipLimit = 1.0;
    std::vector<double> shortTermLufs;  // one point every kShortTermStepSeconds, at the window's end
    SpanMeasures whole;
    std::vector<SpanMeasures> spans;
};

// Measures the whole audio and each span (spans are clamped to the audio).
// clipLimit is the output stage's ceiling as a fraction of full scale: a
// sample counts as clipped when it is within one 16-bit step of it.
bool measure(const StereoAudio& audio, const std::vector<Span>& spans, double clipLimit, Measures& out,
             std::string& error);

// Gated (integrated) loudness of spans of a stream that arrives a piece at a
// time from its first frame: the per-channel table's figure, measured while
// the channel renders so that its audio need not be kept. Each span has a
// meter of its own fed only its frames, as measure() does for the mix.
class SpanLoudness {
public:
    SpanLoudness();
    ~SpanLoudness();
    SpanLoudness(const SpanLoudness&) = delete;
    SpanLoudness& operator=(const SpanLoudness&) = delete;

    bool start(uint32_t rate, const std::vector<Span>& spans, std::string& error);
    // The stream's next `frames` frames, interleaved stereo.
    void add(const float* samples, size_t frames);
    // One figure per span, kSilence where the gate leaves nothing.
    std::vector<double> lufs() const;

private:
    struct Meters;
    std::unique_ptr<Meters> meters_;
};

// A power spectrogram for pictures: `columns` columns over the audio, `rows`
// log-spaced frequency rows from lowHz to highHz, in dB relative to full scale.
Spectrogram spectrogram(const StereoAudio& audio, int columns, int rows, double lowHz, double highHz);

// The 4th-order low-pass (two Butterworth sections) used for the "below
// 120 Hz" figures, run over a whole stereo signal.
StereoAudio lowPass(const StereoAudio& audio, double cutoffHz);

}  // namespace velmora::report
