// The report's measurements on signals whose figures are known: the
// broadcast loudness test tones (level, gating, channel weighting, range),
// a true-peak overshoot, and plain signals for levels, stereo image and
// spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "tools/patch_text.h"
#include "tools/report/measure.h"
#include "tools/report/report_command.h"

namespace velmora::report {
namespace {

constexpr uint32_t kRate = 48000;

double amplitude(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// Appends `seconds` of a sine at `hz` with the given peak amplitudes.
void appendSine(StereoAudio& audio, double seconds, double hz, double left, double right, double phase = 0) {
    const size_t frames = static_cast<size_t>(std::llround(seconds * audio.rate));
    for (size_t i = 0; i < frames; ++i) {
        const double s = std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / audio.rate + phase);
        audio.samples.push_back(static_cast<float>(left * s));
        audio.samples.push_back(static_cast<float>(right * s));
    }
}

StereoAudio sine(double seconds, double hz, double left, double right) {
    StereoAudio audio;
    audio.rate = kRate;
    appendSine(audio, seconds, hz, left, right);
    return audio;
}

Measures measured(const StereoAudio& audio, const std::vector<Span>& spans = {}, double clipLimit = 1.0) {
    Measures m;
    std::string error;
    EXPECT_TRUE(measure(audio, spans, clipLimit, m, error)) << error;
    return m;
}

TEST(ReportLoudness, BroadcastTestTonesReadTheirLevels) {
    struct Segment {
        double seconds, leftDbfs, rightDbfs;
    };
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double integratedLufs;
    };
    // A 1 kHz stereo sine at -23 dBFS is -23 LUFS; a quiet part below the
    // relative gate does not count; one channel alone is 3 dB less.
    const Case cases[] = {
        {"stereo sine at -23 dBFS", {{20, -23, -23}}, -23.0},
        {"stereo sine at -33 dBFS", {{20, -33, -33}}, -33.0},
        {"-36, -23, -36 dBFS: gated", {{10, -36, -36}, {60, -23, -23}, {10, -36, -36}}, -23.0},
        {"left alone at -23 dBFS", {{20, -23, -200}}, -26.0},
        {"right alone at -23 dBFS", {{20, -200, -23}}, -26.0},
    };
    for (const Case& c : cases) {
        StereoAudio audio;
        audio.rate = kRate;
        for (const Segment& s : c.segments) appendSine(audio, s.seconds, 1000, amplitude(s.leftDbfs), amplitude(s.rightDbfs));
        const Measures m = measured(audio);
        EXPECT_NEAR(m.whole.integratedLufs, c.integratedLufs, 0.1) << c.name;
    }
}

TEST(ReportLoudness, ShortTermCurveFollowsTheLevelAndSpansReadTheirPart) {
    StereoAudio audio;
    audio.rate = kRate;
    appendSine(audio, 20, 1000, amplitude(-20), amplitude(-20));
    appendSine(audio, 20, 1000, amplitude(-30), amplitude(-30));
    const Measures m = measured(audio, {{"loud", 0, 20 * kRate}, {"quiet", 20 * kRate, 40 * kRate}, {"past", 30 * kRate, 99 * kRate}});
    // One point every 0.1 s at the window's end: -20 at 10 s, -30 at 30 s.
    ASSERT_EQ(m.shortTermLufs.size(), 400u);
    EXPECT_NEAR(m.shortTermLufs[99], -20.0, 0.1);
    EXPECT_NEAR(m.shortTermLufs[299], -30.0, 0.1);
    // Two equal-length parts 10 LU apart: a loudness range of 10 LU.
    EXPECT_NEAR(m.whole.rangeLu, 10.0, 1.0);
    ASSERT_EQ(m.spans.size(), 3u);
    EXPECT_NEAR(m.spans[0].integratedLufs, -20.0, 0.1);
    EXPECT_NEAR(m.spans[0].medianShortTermLufs, -20.0, 0.1);
    EXPECT_NEAR(m.spans[1].integratedLufs, -30.0, 0.1);
    EXPECT_NEAR(m.spans[1].medianShortTermLufs, -30.0, 0.1);
    EXPECT_NEAR(m.spans[1].maxShortTermLufs, -20.0, 0.5);  // its first window still hears the loud part
    EXPECT_LT(m.spans[1].rangeLu, 1.0);
    EXPECT_EQ(m.spans[2].span.end, 40u * kRate);  // clamped to the audio
    EXPECT_NEAR(m.spans[2].integratedLufs, -30.0, 0.1);
}

TEST(ReportLoudness, SpanLoudnessFedInPiecesReadsWhatTheWholeMeasureReads) {
    // The per-channel meter gets the audio in uneven pieces as a render hands
    // it on; each span must see exactly its own frames, wherever the pieces
    // start and end.
    StereoAudio audio;
    audio.rate = kRate;
    appendSine(audio, 6, 1000, amplitude(-20), amplitude(-20));
    appendSine(audio, 6, 1000, amplitude(-30), amplitude(-30));
    appendSine(audio, 4, 1000, 0, 0);
    const std::vector<Span> spans{{"whole", 0, 16 * kRate},
                                  {"loud", 0, 6 * kRate},
                                  {"straddles", 5 * kRate + 777, 9 * kRate + 13},
                                  {"quiet", 6 * kRate, 12 * kRate},
                                  {"silent", 12 * kRate, 16 * kRate}};
    const Measures whole = measured(audio, {spans.begin() + 1, spans.end()});
    SpanLoudness meter;
    std::string error;
    ASSERT_TRUE(meter.start(kRate, spans, error)) << error;
    for (size_t f = 0, piece = 1; f < audio.frames(); f += piece, piece = piece * 7 % 50021 + 1)
        meter.add(audio.samples.data() + 2 * f, std::min(piece, audio.frames() - f));
    const std::vector<double> lufs = meter.lufs();
    ASSERT_EQ(lufs.size(), spans.size());
    EXPECT_NEAR(lufs[0], whole.whole.integratedLufs, 1e-9);
    for (size_t k = 1; k < 4; ++k) EXPECT_NEAR(lufs[k], whole.spans[k - 1].integratedLufs, 1e-9) << spans[k].name;
    EXPECT_NEAR(lufs[1], -20.0, 0.1);
    EXPECT_NEAR(lufs[3], -30.0, 0.1);
    EXPECT_EQ(lufs[4], kSilence);
}

TEST(ReportLoudness, TruePeakSeesTheOvershootBetweenSamples) {
    // A sine at a quarter of the rate, 45 degrees off: every sample is at
    // +-0.5, the wave between them reaches 0.5 * sqrt 2 (-3.01 dBFS).
    StereoAudio audio;
    audio.rate = kRate;
    appendSine(audio, 2, kRate / 4.0, 0.5 * std::numbers::sqrt2, 0.5 * std::numbers::sqrt2, std::numbers::pi / 4);
    const Measures m = measured(audio);
    EXPECT_NEAR(m.whole.samplePeakDbfs, -6.02, 0.01);
    EXPECT_NEAR(m.whole.truePeakDbtp, -3.01, 0.3);
}

TEST(ReportLevels, ClipCountPeakAndDc) {
    // Sample values as a 16-bit output writes them, over 32768. With a limit
    // of 0.96875 the output stage gives 31743 and -31744 when it clips.
    auto pcm = [](std::initializer_list<int> values) {
        StereoAudio audio;
        audio.rate = kRate;
        for (int v : values) audio.samples.push_back(static_cast<float>(v) / 32768.0f);
        return audio;
    };
    struct Case {
        const char* name;
        StereoAudio audio;
        double limit;
        uint64_t clipped;
    };
    const Case cases[] = {
        {"at the limit, both signs", pcm({31743, -31744, 31742, -31743}), 0.96875, 2},
        {"full scale", pcm({32767, -32767, -32768, 32766}), 1.0, 3},
        {"beyond a low limit", pcm({20000, -20000, 100, -100}), 0.5, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(measured(c.audio, {}, c.limit).whole.clippedSamples, c.clipped) << c.name;

    StereoAudio audio = sine(1, 100, 0.5, 0.25);
    for (size_t i = 0; i < audio.samples.size(); i += 2) audio.samples[i] += 0.01f;
    const Measures m = measured(audio);
    EXPECT_NEAR(m.whole.dcLeft, 0.01, 1e-5);
    EXPECT_NEAR(m.whole.dcRight, 0.0, 1e-5);
    EXPECT_NEAR(m.whole.samplePeakDbfs, 20 * std::log10(0.51), 0.01);
}

TEST(ReportSpace, CorrelationAndSideToMidFullBandAndLow) {
    StereoAudio wide = sine(4, 50, 0.3, 0.3);  // a centred 50 Hz bass under a 2 kHz tone out of phase
    for (size_t i = 0; i < wide.samples.size(); i += 2) {
        const float s = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 2000 * static_cast<double>(i / 2) / kRate));
        wide.samples[i] += s;
        wide.samples[i + 1] -= s;
    }
    struct Case {
        const char* name;
        StereoAudio audio;
        double correlation, sideToMid, correlationLow, sideToMidLow;
    };
    const Case cases[] = {
        {"mono", sine(2, 440, 0.5, 0.5), 1, 0, 1, 0},
        {"one side inverted", sine(2, 440, 0.5, -0.5), -1, INFINITY, -1, INFINITY},
        {"right at half", sine(2, 440, 0.5, 0.25), 1, 1.0 / 3, 1, 1.0 / 3},
        {"wide top, mono bass", wide, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        const Measures m = measured(c.audio);
        EXPECT_NEAR(m.whole.correlation, c.correlation, 0.01) << c.name;
        EXPECT_NEAR(m.whole.correlationLow, c.correlationLow, 0.01) << c.name;
        for (auto [got, want] : {std::pair{m.whole.sideToMid, c.sideToMid}, std::pair{m.whole.sideToMidLow, c.sideToMidLow}}) {
            if (std::isinf(want)) EXPECT_TRUE(std::isinf(got)) << c.name;
            else EXPECT_NEAR(got, want, 0.01) << c.name;
        }
    }
}

TEST(ReportSpectrum, SineLandsInItsOctaveBand) {
    const struct {
        double hz;
        int band;
    } cases[] = {{62.5, 1}, {100, 2}, {1000, 5}, {3000, 7}, {12000, 9}};
    for (const auto& c : cases) {
        const Measures m = measured(sine(2, c.hz, 0.5, 0.5));
        for (int b = 0; b < kOctaveBands; ++b) {
            if (b == c.band) EXPECT_NEAR(m.whole.octaveDb[b], 0.0, 0.1) << c.hz << " Hz";
            else EXPECT_LT(m.whole.octaveDb[b], -30.0) << c.hz << " Hz, band " << b;
        }
    }
}

TEST(ReportSpectrum, SpectrogramPutsASineOnItsRow) {
    const Spectrogram s = spectrogram(sine(4, 1000, 0.5, 0.5), 8, 40, 20, 20000);
    ASSERT_EQ(s.powerDb.size(), 8u * 40u);
    // 1 kHz is at log(1000/20)/log(1000) = 0.566 of the height: row 22.
    for (int c = 0; c < s.columns; ++c) {
        const float* column = &s.powerDb[static_cast<size_t>(c) * 40];
        EXPECT_EQ(std::max_element(column, column + 40) - column, 22) << "column " << c;
    }
}

TEST(ReportOutputStage, CeilingFollowsGainsToTheClip) {
    const struct {
        const char* root;
        double ceiling;
    } cases[] = {
        {"root = Mul(limit, 1.0)\nlimit = Clip(bus, 0.96875)\n", 0.96875},
        {"root = Mul(half, 0.5)\nhalf = Mul(0.5, limit)\nlimit = Clip(bus, 0.8)\n", 0.2},
        {"root = Mul(limit, 2.0)\nlimit = Clip(bus, 0.8)\n", 1.0},  // the output's own clamp
        {"root = Mul(bus, 1.0)\n", 1.0},
        {"root = Mul(limit, bus)\nlimit = Clip(bus, 0.5)\n", 1.0},  // not a constant gain
    };
    for (const auto& c : cases) {
        Patch patch;
        std::string error;
        const std::string text = std::string(c.root) + "bus = Mixer(gates, 1.0*16)\n";
        ASSERT_TRUE(tool::compilePatchText(text, "test.patch", patch, error)) << error;
        EXPECT_NEAR(outputCeiling(patch), c.ceiling, 1e-7) << c.root;  // the patch holds floats
    }
}

}  // namespace
}  // namespace velmora::report
