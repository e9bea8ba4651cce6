// A channel's voices rendered with their filters together (and the
// oscillators under those filters together before them) must give every bit
// the voice-after-voice render gives: the same output blocks and the same
// state of the random stream, block after block, while notes start, end and
// glide. Templates that cannot be batched safely must fall back to the plain
// order (and then sound the same too).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/patch_builder.h"
#include "engine/rounding.h"
#include "engine/wide_vectors.h"
#include "modules/processors/biquad.h"
#include "modules/processors/routing.h"
#include "modules/sources/envelope.h"
#include "modules/sources/lfo.h"
#include "modules/sources/noise.h"
#include "modules/sources/oscillator.h"
#include "support/test_support.h"
#include "voices/voice_manager.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

// Where a filter's cutoff comes from.
enum class Cutoff { Fixed, Key, Lfo, Envelope, Shared };
// What else the template holds beside oscillator -> filter -> amp.
enum class Extra {
    None,
    NoiseSignal,      // the filter's signal is per-voice noise: one drawing node, under the filter
    NoiseAround,      // noise under the filter and noise added after it: two drawing nodes
    Feedback,         // a feedback loop under the filter, also read beside it
    TwoInSeries,      // a second filter after the first
    MonoBesideStereo, // a second, stereo filter of three stages beside the first
};

// The oscillator under the filter.
enum class Source {
    Saw,
    SumPulse,       // the sum of two reads
    NaivePulse,
    StereoSaw,      // its own way even in a group
    Modulated,      // phase and amplitude from per-voice nodes, pulled while the oscillator is set up
    ReadByCutoff,   // the cutoff reads it too: it cannot wait
};

struct BatchCase {
    const char* name;
    uint32_t filterFlags;
    Cutoff cutoff;
    Extra extra;
    bool glide;            // channel 0 is monophonic with a glide
    bool secondZone;       // keys from 60 play a second template (four stereo stages, high-pass)
    bool expectTogether;   // whether the filters should be rendered together at all
    bool expectOscillatorsTogether;  // and their oscillators before them
    Source source = Source::Saw;
};

constexpr uint32_t kExp = kBiquadExponentialScale;
constexpr uint32_t stagesFlag(uint32_t stages) { return (stages - 1) << kBiquadCascadeShift; }

Ref envelope(PatchBuilder& b) {
    return b.wire(ModuleType::Envelope,
                  {{EnvInDelay, b.zero()},
                   {EnvInAttack, b.constant(0.05f)},
                   {EnvInDecay, b.constant(0.1f)},
                   {EnvInSustainLevel, b.constant(0.5f)},
                   {EnvInSustainTime, b.constant(1.0f)},
                   {EnvInRelease, b.constant(0.08f)},  // about 14 ms
                   {EnvInSignal, b.constant(1.0f)},
                   {EnvInFlags, b.flags(0)}},
                  false);
}

Ref lfo(PatchBuilder& b, Ref rate) {
    return b.wire(ModuleType::Lfo,
                  {{LfoInFlags, b.flags(0)},
                   {LfoInRate, rate},
                   {LfoInShape, b.constant(0.5f)},
                   {LfoInOffset, b.zero()},
                   {LfoInAmplitude, b.constant(0.2f)},
                   {LfoInRateWander, b.constant(0.3f)},
                   {LfoInAmpWander, b.constant(0.2f)}},
                  false);
}

Ref filter(PatchBuilder& b, Ref signal, uint32_t flags, Ref cutoff, float q = 0.1f) {
    return b.wire(ModuleType::Biquad,
                  {{BiquadInSignal, signal}, {BiquadInFlags, b.flags(flags)}, {BiquadInFrequency, cutoff},
                   {BiquadInQ, b.constant(q)}},
                  false);
}

Ref oscillator(PatchBuilder& b, Source source, Ref key) {
    uint32_t flags = 2;  // sawtooth tables
    if (source == Source::SumPulse) flags |= OscSum;
    if (source == Source::NaivePulse) flags = OscNaivePulse;
    if (source == Source::StereoSaw) flags |= OscStereo;
    Ref phaseMod = b.zero();
    Ref amplitude = b.constant(0.3f);
    if (source == Source::Modulated) {
        phaseMod = lfo(b, key);
        amplitude = b.wire(ModuleType::Add, {{OperandInA, key}, {OperandInB, b.constant(-0.1f)}}, false);
    }
    return b.wire(ModuleType::Oscillator,
                  {{OscInFlags, b.flags(flags)},
                   {OscInCoarse, b.zero()},
                   {OscInFine, b.constant(source == Source::StereoSaw ? 0.01f : 0.0f)},
                   {OscInWidth, b.constant(source == Source::SumPulse ? 0.3f : 0.5f)},
                   {OscInPhaseMod, phaseMod},
                   {OscInAmplitude, amplitude}},
                  false);
}

Ref voiceTemplate(PatchBuilder& b, const BatchCase& c, Ref sharedCutoff) {
    const Ref key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, b.constant(1.0f)}}, false);
    const Ref saw = oscillator(b, c.source, key);
    Ref cutoff = b.constant(0.6f);
    switch (c.cutoff) {
        case Cutoff::Fixed: break;
        case Cutoff::Key: cutoff = key; break;
        case Cutoff::Lfo: {
            // A few hundred hertz: the phase wraps, and draws, every few blocks.
            const Ref rate = b.wire(ModuleType::Add, {{OperandInA, key}, {OperandInB, b.constant(1.0f)}}, false);
            cutoff = b.wire(ModuleType::Add, {{OperandInA, lfo(b, rate)}, {OperandInB, b.constant(0.5f)}}, false);
            break;
        }
        case Cutoff::Envelope: cutoff = envelope(b); break;
        case Cutoff::Shared: cutoff = sharedCutoff; break;
    }
    if (c.source == Source::ReadByCutoff)
        cutoff = b.wire(ModuleType::Add, {{OperandInA, saw}, {OperandInB, b.constant(0.5f)}}, false);
    Ref signal = saw;
    if (c.extra == Extra::NoiseSignal || c.extra == Extra::NoiseAround) {
        signal = b.wire(ModuleType::Noise, {{NoiseInColour, b.constant(0.3f)}, {NoiseInAmplitude, b.constant(-0.5f)}}, false);
    }
    // A loop of two nodes, entered first from the voice's sum in the plain
    // order: the filter reads the sum's end of it.
    Ref loopSum{}, loopTap{};
    if (c.extra == Extra::Feedback) {
        loopSum = b.deferred(ModuleType::Add, OperandInputCount, false);
        loopTap = b.wire(ModuleType::Mul, {{OperandInA, loopSum}, {OperandInB, b.constant(0.5f)}}, false);
        b.setInput(loopSum, OperandInA, saw);
        b.setInput(loopSum, OperandInB, loopTap);
        signal = loopSum;
    }
    Ref out = filter(b, signal, c.filterFlags, cutoff);
    if (c.extra == Extra::Feedback) out = b.wire(ModuleType::Add, {{OperandInA, loopTap}, {OperandInB, out}}, false);
    if (c.extra == Extra::TwoInSeries) out = filter(b, out, HighPass | stagesFlag(2), b.constant(0.05f), 0.2f);
    if (c.extra == Extra::MonoBesideStereo) {
        const Ref other = filter(b, saw, BandPassPeakQ | kBiquadStereo | stagesFlag(3) | kExp, key, 0.3f);
        out = b.wire(ModuleType::Add, {{OperandInA, out}, {OperandInB, other}}, false);
    }
    if (c.extra == Extra::NoiseAround) {
        const Ref noise = b.wire(ModuleType::Noise, {{NoiseInColour, b.zero()}, {NoiseInAmplitude, b.constant(0.1f)}}, false);
        out = b.wire(ModuleType::Add, {{OperandInA, out}, {OperandInB, noise}}, false);
    }
    const Ref pan = b.wire(ModuleType::Pan, {{PanInSignal, out}, {PanInPosition, key}}, false);
    return b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, pan}, {VoiceAmpInEnvelope, envelope(b)}}, false);
}

Patch buildPatch(const BatchCase& c) {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    const Ref sharedCutoff = b.wire(ModuleType::Add, {{OperandInA, b.constant(0.25f)}, {OperandInB, b.constant(0.5f)}});
    if (c.secondZone) {
        layout.setZone(0, 0, voiceTemplate(b, c, sharedCutoff), 0, 59);
        BatchCase high = c;
        high.filterFlags = HighPass | kBiquadStereo | stagesFlag(4) | kExp;
        high.cutoff = Cutoff::Key;
        layout.setZone(0, 1, voiceTemplate(b, high, sharedCutoff), 60, 127);
    } else {
        layout.setZone(0, 0, voiceTemplate(b, c, sharedCutoff));
    }
    if (c.glide) layout.setGlide(0, 0.1f);
    return b.build();
}

// Notes start, overlap, end and are stolen back while the run lasts; the
// releases are short, so voices retire mid-run too.
struct NoteEvent {
    int block;
    bool on;
    int key;
};
const NoteEvent kScript[] = {
    {0, true, 48},  {0, true, 52},  {3, true, 55},  {5, true, 64},  {5, true, 67},  {30, false, 52},
    {41, true, 72}, {41, true, 59}, {60, false, 48}, {61, false, 64}, {62, true, 50}, {90, false, 55},
    {120, true, 62}, {160, false, 67}, {161, false, 72}, {161, false, 59}, {200, false, 50}, {230, false, 62},
};
constexpr int kRunBlocks = 320;

struct Rendering {
    std::vector<uint32_t> bits;  // every output frame, both channels
    uint32_t seed = 0;
    int64_t together = 0;        // filters rendered together over the run
    int64_t oscillatorsTogether = 0;
};

Rendering render(const Patch& patch, bool batching, bool downward) {
    allowVoiceBatching(batching);
    test::resetEngineState();
    initEngine(patch);
    Rendering run;
    const int64_t before = gFiltersRenderedTogether;
    const int64_t oscillatorsBefore = gOscillatorsRenderedTogether;
    for (int block = 0; block < kRunBlocks; ++block) {
        for (const NoteEvent& e : kScript) {
            if (e.block != block) continue;
            if (e.on) {
                noteOn(0, e.key, 100);
            } else {
                noteOff(0, e.key, 0);
            }
        }
        Node* root = rootNode();
        test::renderBlock(*root, gEngine.blockClock, downward);
        gEngine.blockClock += kBlockFrames;
        for (const Frame& f : root->out) {
            run.bits.push_back(std::bit_cast<uint32_t>(f.left));
            run.bits.push_back(std::bit_cast<uint32_t>(f.right));
        }
    }
    run.seed = gEngine.randomSeed;
    run.together = gFiltersRenderedTogether - before;
    run.oscillatorsTogether = gOscillatorsRenderedTogether - oscillatorsBefore;
    shutdownEngine();
    allowVoiceBatching(true);
    return run;
}

const BatchCase kCases[] = {
    {"mono low-pass, fixed", LowPass | kExp, Cutoff::Fixed, Extra::None, false, false, true, true},
    {"mono two stages, by key", LowPass | stagesFlag(2) | kExp, Cutoff::Key, Extra::None, false, false, true, true},
    {"stereo one stage, linear", BandPassUnity | kBiquadStereo, Cutoff::Key, Extra::None, false, false, true, true},
    {"stereo four stages, envelope", Notch | kBiquadStereo | stagesFlag(4) | kExp, Cutoff::Envelope, Extra::None,
     false, false, true, true},
    {"three stages, all-pass, Lfo draws", AllPass | stagesFlag(3) | kExp, Cutoff::Lfo, Extra::None, false, false, true,
     true},
    {"kind without a response", 9 | stagesFlag(2), Cutoff::Key, Extra::None, false, false, true, true},
    {"noise under the filter", LowPass | kBiquadStereo, Cutoff::Fixed, Extra::NoiseSignal, false, false, true, false},
    {"shared cutoff", HighPass | stagesFlag(2) | kExp, Cutoff::Shared, Extra::None, false, false, true, true},
    {"mono beside stereo", LowPass | kExp, Cutoff::Key, Extra::MonoBesideStereo, false, false, true, true},
    {"two in series", LowPass | stagesFlag(2) | kExp, Cutoff::Lfo, Extra::TwoInSeries, false, false, true, true},
    {"two zones", LowPass | stagesFlag(2) | kExp, Cutoff::Key, Extra::None, false, true, true, true},
    {"noise before and after the filter", LowPass | kExp, Cutoff::Fixed, Extra::NoiseAround, false, false, false,
     false},
    {"feedback", LowPass | kExp, Cutoff::Key, Extra::Feedback, false, false, false, false},
    {"mono channel with glide", LowPass | stagesFlag(2) | kExp, Cutoff::Key, Extra::None, true, false, false, false},
    {"pulse of two reads", LowPass | stagesFlag(2) | kExp, Cutoff::Lfo, Extra::None, false, false, true, true,
     Source::SumPulse},
    {"naive pulse", LowPass | kExp, Cutoff::Key, Extra::None, false, false, true, true, Source::NaivePulse},
    {"stereo oscillator", LowPass | kBiquadStereo | kExp, Cutoff::Key, Extra::None, false, false, true, true,
     Source::StereoSaw},
    {"oscillator modulated per voice", LowPass | stagesFlag(2) | kExp, Cutoff::Key, Extra::None, false, false, true,
     true, Source::Modulated},
    {"cutoff reads the oscillator", LowPass | stagesFlag(2) | kExp, Cutoff::Fixed, Extra::None, false, false, true,
     false, Source::ReadByCutoff},
};

TEST(VoiceBatching, FiltersRenderedTogetherGiveTheVoiceByVoiceBits) {
    for (const BatchCase& c : kCases) {
        const Patch patch = buildPatch(c);
        ASSERT_EQ(validatePatch(patch), "") << c.name;
        for (const bool downward : {true, false}) {
            for (const bool wide : {true, false}) {
                allowWideVectors(wide);
                const Rendering plain = render(patch, false, downward);
                const Rendering together = render(patch, true, downward);
                allowWideVectors(true);
                const std::string where =
                    std::string(c.name) + (downward ? ", downward" : ", to nearest") + (wide ? ", wide" : ", plain");
                EXPECT_EQ(plain.together, 0) << where;
                EXPECT_EQ(together.together > 0, c.expectTogether) << where;
                EXPECT_EQ(together.oscillatorsTogether > 0, c.expectOscillatorsTogether) << where;
                EXPECT_EQ(plain.seed, together.seed) << where;
                ASSERT_EQ(plain.bits.size(), together.bits.size()) << where;
                size_t firstDifference = plain.bits.size();
                for (size_t i = 0; i < plain.bits.size() && firstDifference == plain.bits.size(); ++i)
                    if (plain.bits[i] != together.bits[i]) firstDifference = i;
                EXPECT_EQ(firstDifference, plain.bits.size())
                    << where << ": first differing value at block " << firstDifference / (2 * kBlockFrames);
            }
        }
    }
}

}  // namespace
}  // namespace velmora
