// The module vocabulary of the patch language.
#include "tools/module_vocabulary.h"

#include <bit>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "modules/processors/biquad.h"
#include "modules/processors/compressor.h"
#include "modules/processors/delays.h"
#include "modules/processors/graphic_eq.h"
#include "modules/processors/reverb.h"
#include "modules/processors/routing.h"
#include "modules/processors/shaper.h"
#include "modules/sources/envelope.h"
#include "modules/sources/lfo.h"
#include "modules/sources/noise.h"
#include "modules/sources/oscillator.h"
#include "modules/sources/sampler.h"
#include "modules/sources/waveguide.h"
#include "voices/voice_modules.h"

namespace velmora::tool {

namespace {

InputInfo in(const char* name) { return InputInfo{name, false, false, 0}; }
InputInfo in(const char* name, float defaultValue) {
    return InputInfo{name, false, true, std::bit_cast<uint32_t>(defaultValue)};
}
InputInfo flagsIn(const char* name) { return InputInfo{name, true, false, 0}; }
InputInfo flagsIn(const char* name, uint32_t defaultBits) { return InputInfo{name, true, true, defaultBits}; }

using NumberedInputs = std::vector<std::pair<int, InputInfo>>;

// Input names first..first + count - 1: prefix0, prefix1, ...
NumberedInputs series(const char* prefix, int first, int count) {
    NumberedInputs inputs;
    for (int k = 0; k < count; ++k)
        inputs.push_back({first + k, in((std::string(prefix) + std::to_string(k)).c_str())});
    return inputs;
}

NumberedInputs operator+(NumberedInputs a, const NumberedInputs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A module's words, its inputs placed by their numbers.
ModuleInfo describe(ModuleType type, const char* name, const NumberedInputs& inputs,
                    std::vector<FlagName> flagNames = {}, std::vector<FlagParameter> flagParameters = {}) {
    return ModuleInfo{type, name, inputsByNumber(name, kModuleTable[static_cast<size_t>(type)].inputCount, inputs),
                      std::move(flagNames), std::move(flagParameters)};
}

std::vector<ModuleInfo> makeModules() {
    std::vector<ModuleInfo> m;
    m.push_back(describe(ModuleType::Mul, "Mul", {{OperandInA, in("a")}, {OperandInB, in("b")}}));
    m.push_back(describe(ModuleType::ChannelGate, "ChannelGate",
                         {{GateInSignal, in("signal")}, {GateInGain, in("gain", 1.0f)}}));
    // The channel syntax lays out the VoiceManager's inputs.
    m.push_back({ModuleType::VoiceManager, "VoiceManager", {}, {}, {}});
    m.push_back(describe(ModuleType::Mixer, "Mixer",
                         series("in", MixerInFirstSignal, kMixerSends) +
                             series("gain", MixerInFirstGain, kMixerSends)));
    m.push_back(describe(ModuleType::VoiceAmp, "VoiceAmp",
                         {{VoiceAmpInSignal, in("signal")}, {VoiceAmpInEnvelope, in("env")}}));
    m.push_back(describe(ModuleType::Envelope, "Envelope",
                         {{EnvInDelay, in("delay", 0.0f)},
                          {EnvInAttack, in("attack")},
                          {EnvInDecay, in("decay")},
                          {EnvInSustainLevel, in("sustain")},
                          {EnvInSustainTime, in("hold")},
                          {EnvInRelease, in("release")},
                          {EnvInSignal, in("signal")},
                          {EnvInFlags, flagsIn("flags", 0)}},
                         {{"expdecay", EnvExponentialDecay, EnvExponentialDecay},
                          {"exprelease", EnvExponentialRelease, EnvExponentialRelease},
                          {"inverted", EnvInverted, EnvInverted}}));
    m.push_back(describe(ModuleType::Lfo, "Lfo",
                         {{LfoInFlags, flagsIn("flags", 0)},
                          {LfoInRate, in("rate")},
                          {LfoInShape, in("shape", 0.5f)},
                          {LfoInOffset, in("phase", 0.0f)},
                          {LfoInAmplitude, in("amp", 1.0f)},
                          {LfoInRateWander, in("wander", 0.0f)},
                          {LfoInAmpWander, in("ampwander", 0.0f)}},
                         {{"triangle", LfoTriangle, LfoTriangle},
                          {"pulse", LfoPulse, LfoPulse},
                          {"hold", LfoSampleHold, LfoSampleHold},
                          {"smooth", LfoSmoothRandom, LfoSmoothRandom},
                          {"unipolar", LfoUnipolarUp, LfoUnipolarUp},
                          {"negative", LfoUnipolarDown, LfoUnipolarDown},
                          {"sync", LfoTempoSync, LfoTempoSync},
                          {"stereo", LfoStereo, LfoStereo}}));
    m.push_back(describe(ModuleType::Noise, "Noise", {{NoiseInColour, in("colour")}, {NoiseInAmplitude, in("amp")}}));
    m.push_back(describe(ModuleType::Oscillator, "Oscillator",
                         {{OscInFlags, flagsIn("flags", 0)},
                          {OscInCoarse, in("coarse", 0.0f)},
                          {OscInFine, in("fine", 0.0f)},
                          {OscInWidth, in("width", 0.5f)},
                          {OscInPhaseMod, in("pm", 0.0f)},
                          {OscInAmplitude, in("amp", 1.0f)}},
                         {{"sine", OscFamilyMask, 0x0},
                          {"parabola", OscFamilyMask, 0x1},
                          {"saw", OscFamilyMask, 0x2},
                          {"diff", OscDifference, OscDifference},
                          {"sum", OscSum, OscSum},
                          {"triangle", OscNaiveTriangle, OscNaiveTriangle},
                          {"pulse", OscNaivePulse, OscNaivePulse},
                          {"fixed", OscFixedFrequency, OscFixedFrequency},
                          {"stereo", OscStereo, OscStereo}}));
    m.push_back(describe(ModuleType::Waveguide, "Waveguide",
                         {{WaveguideInPosition, in("position")},
                          {WaveguideInPressure, in("pressure")},
                          {WaveguideInSpeed, in("speed")},
                          {WaveguideInDetune, in("detune", 0.0f)},
                          {WaveguideInOffset, in("offset", 0.0f)}}));
    m.push_back(describe(ModuleType::Shaper, "Shaper",
                         {{ShaperInSignal, in("signal")},
                          {ShaperInFlags, flagsIn("flags")},
                          {ShaperInRate, in("rate")},
                          {ShaperInDrive, in("drive")},
                          {ShaperInCrossMix, in("mix", 0.0f)},
                          {ShaperInGain, in("gain")}},
                         {{"softclip", kShaperKindMask, SoftClip},
                          {"quantise", kShaperKindMask, Quantise},
                          {"hardclip", kShaperKindMask, HardClip},
                          {"exp", kShaperExponentialScale, kShaperExponentialScale},
                          {"stereo", kShaperStereo, kShaperStereo}}));
    m.push_back(describe(ModuleType::Biquad, "Biquad",
                         {{BiquadInSignal, in("signal")},
                          {BiquadInFlags, flagsIn("flags")},
                          {BiquadInFrequency, in("freq")},
                          {BiquadInQ, in("q")}},
                         {{"lowpass", kBiquadKindMask, LowPass},
                          {"highpass", kBiquadKindMask, HighPass},
                          {"bandpass", kBiquadKindMask, BandPassPeakQ},
                          {"bandpass0db", kBiquadKindMask, BandPassUnity},
                          {"notch", kBiquadKindMask, Notch},
                          {"allpass", kBiquadKindMask, AllPass},
                          {"exp", kBiquadExponentialScale, kBiquadExponentialScale},
                          {"stereo", kBiquadStereo, kBiquadStereo}},
                         {{"stages", kBiquadCascadeShift, 8, 1}}));
    m.push_back(describe(ModuleType::GraphicEq, "GraphicEq",
                         NumberedInputs{{GraphicEqInSignal, in("signal")}} +
                             series("band", GraphicEqInFirstBand, kGraphicEqBands) +
                             NumberedInputs{{GraphicEqInGain, in("gain")}}));
    m.push_back(describe(ModuleType::TunedDelay, "TunedDelay",
                         {{DelayInSignal, in("signal")},
                          {DelayInFlags, flagsIn("flags")},
                          {DelayInModulation, in("mod", 0.0f)}},
                         {{"synced", kDelayLengthKindMask, kDelayNoteSynced},
                          {"shorten", kDelayMode, kDelayMode},
                          {"stereo", kDelayStereo, kDelayStereo}},
                         {{"length", kDelayLengthShift, 24, 0}}));
    m.push_back(describe(ModuleType::Echo, "Echo",
                         {{DelayInSignal, in("signal")},
                          {DelayInFlags, flagsIn("flags")},
                          {DelayInModulation, in("mod", 0.0f)},
                          {EchoInFeedback, in("feedback")},
                          {EchoInDamping, in("damp")},
                          {EchoInDry, in("dry")},
                          {EchoInWet, in("wet")}},
                         {{"synced", kDelayLengthKindMask, kDelayNoteSynced},
                          {"highpass", kDelayHighPass, kDelayHighPass},
                          {"pingpong", kDelayMode, kDelayMode},
                          {"stereo", kDelayStereo, kDelayStereo}},
                         {{"length", kDelayLengthShift, 24, 0}}));
    m.push_back(describe(ModuleType::Reverb, "Reverb",
                         {{ReverbInSignal, in("signal")},
                          {ReverbInGain, in("gain")},
                          {ReverbInSize, in("size")},
                          {ReverbInDamping, in("damp")},
                          {ReverbInDry, in("dry")},
                          {ReverbInWet, in("wet")},
                          {ReverbInWidth, in("width")}}));
    m.push_back(describe(ModuleType::Compressor, "Compressor",
                         {{CompressorInSignal, in("signal")},
                          {CompressorInDetector, in("detector")},
                          {CompressorInThreshold, in("threshold")},
                          {CompressorInRatio, in("ratio")},
                          {CompressorInAttack, in("attack")},
                          {CompressorInRelease, in("release")}}));
    m.push_back(describe(ModuleType::DcBlocker, "DcBlocker", {{DcBlockerInSignal, in("signal")}}));
    m.push_back(describe(ModuleType::Controller, "Controller",
                         {{ControllerInIndex, flagsIn("index")}, {ControllerInScale, in("scale", 1.0f)}}));
    m.push_back(describe(ModuleType::KeyTrack, "KeyTrack", {{VoiceTrackInScale, in("scale", 1.0f)}}));
    m.push_back(describe(ModuleType::VelocityTrack, "VelocityTrack", {{VoiceTrackInScale, in("scale", 1.0f)}}));
    m.push_back(describe(ModuleType::Crossfade, "Crossfade",
                         {{CrossfadeInA, in("a")}, {CrossfadeInB, in("b")}, {CrossfadeInMix, in("mix")}}));
    m.push_back(describe(ModuleType::Add, "Add", {{OperandInA, in("a")}, {OperandInB, in("b")}}));
    m.push_back(describe(ModuleType::MulAlt, "Mul27", {{OperandInA, in("a")}, {OperandInB, in("b")}}));
    m.push_back(describe(ModuleType::Clip, "Clip", {{ClipInSignal, in("signal")}, {ClipInLimit, in("limit")}}));
    m.push_back(describe(ModuleType::Pan, "Pan", {{PanInSignal, in("signal")}, {PanInPosition, in("pos")}}));
    m.push_back(describe(ModuleType::VoiceRandom, "VoiceRandom", {{VoiceRandomInAmount, in("amount")}}));
    m.push_back(describe(ModuleType::Sampler, "Sampler",
                         {{SamplerInFlags, flagsIn("flags")},
                          {SamplerInCoarse, in("coarse", 0.0f)},
                          {SamplerInFine, in("fine", 0.0f)},
                          {SamplerInLoopStart, in("loopstart", 0.0f)},
                          {SamplerInLoopEnd, in("loopend", 1.0f)},
                          {SamplerInAmplitude, in("amp", 1.0f)}},
                         {{"backward", kSamplerAlternate, kSamplerAlternate}, {"loop", kSamplerLoop, kSamplerLoop}},
                         {{"slot", 0, std::popcount(kSamplerSlotMask), 0}}));
    return m;
}

std::string hex(uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", bits);
    return text;
}

}  // namespace

std::vector<InputInfo> inputsByNumber(const std::string& module, int inputCount,
                                      const std::vector<std::pair<int, InputInfo>>& numbered) {
    auto fail = [&](const std::string& what) { throw std::logic_error(module + ": " + what); };
    if (static_cast<int>(numbered.size()) != inputCount)
        fail("the vocabulary names " + std::to_string(numbered.size()) + " inputs, the module table has " +
             std::to_string(inputCount));
    std::vector<InputInfo> inputs(numbered.size());
    std::vector<bool> given(numbered.size(), false);
    for (const auto& [k, info] : numbered) {
        if (k < 0 || k >= inputCount)
            fail("input '" + info.name + "' has number " + std::to_string(k) + ", outside 0.." +
                 std::to_string(inputCount - 1));
        if (given[static_cast<size_t>(k)])
            fail("input '" + info.name + "' has number " + std::to_string(k) + ", which '" +
                 inputs[static_cast<size_t>(k)].name + "' has already");
        inputs[static_cast<size_t>(k)] = info;
        given[static_cast<size_t>(k)] = true;
    }
    return inputs;
}

const std::vector<ModuleInfo>& allModules() {
    static const std::vector<ModuleInfo> modules = makeModules();
    return modules;
}

const ModuleInfo* findModule(const std::string& name) {
    for (const ModuleInfo& m : allModules())
        if (m.name == name) return &m;
    return nullptr;
}

const ModuleInfo* moduleInfo(uint32_t type) {
    for (const ModuleInfo& m : allModules())
        if (static_cast<uint32_t>(m.type) == type) return &m;
    return nullptr;
}

bool lookupFlagName(const ModuleInfo& module, const std::string& name, uint32_t& bits) {
    for (const FlagName& f : module.flagNames)
        if (f.name == name) {
            bits = f.value;
            return true;
        }
    return false;
}

std::string describeFlags(const ModuleInfo& module, uint32_t bits) {
    if (module.type == ModuleType::Controller) {
        if (bits < 4096) return "cc(" + std::to_string(bits >> 8) + ", " + std::to_string(bits & 0xFF) + ")";
        return hex(bits);
    }
    std::string text;
    uint32_t covered = 0;
    auto append = [&](const std::string& term) { text += (text.empty() ? "" : "|") + term; };
    // Enumerated fields first (one name per field), then single bits.
    uint32_t doneMasks = 0;
    for (const FlagName& f : module.flagNames) {
        if (f.mask == f.value || (doneMasks & f.mask)) continue;
        doneMasks |= f.mask;
        bool named = false;
        for (const FlagName& g : module.flagNames)
            if (g.mask == f.mask && g.value == (bits & f.mask)) {
                append(g.name);
                named = true;
            }
        if (named) covered |= f.mask;
        else if ((bits & f.mask) == 0) covered |= f.mask;  // an unnamed zero field: the default
    }
    for (const FlagName& f : module.flagNames)
        if (f.mask == f.value && (bits & f.mask)) {
            append(f.name);
            covered |= f.mask;
        }
    for (const FlagParameter& p : module.flagParameters) {
        const uint32_t fieldMask = (p.width >= 32 ? 0xFFFFFFFFu : ((1u << p.width) - 1)) << p.shift;
        const uint32_t field = (bits & fieldMask) >> p.shift;
        if (field != 0 || p.name == "slot") append(p.name + "(" + std::to_string(field + p.offset) + ")");
        covered |= fieldMask;
    }
    if ((bits & ~covered) != 0) return hex(bits);
    return text.empty() ? "0" : text;
}

}  // namespace velmora::tool
