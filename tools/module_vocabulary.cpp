// The module vocabulary of the patch language.
#include "tools/module_vocabulary.h"

#include <bit>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "modules/processors/biquad.h"
#include "modules/processors/compressor.h"
#include "modules/processors/delays.h"
#include "modules/processors/reverb.h"
#include "modules/processors/shaper.h"
#include "modules/sources/noise.h"

namespace velmora::tool {

namespace {

// An input that the patch must always write and that holds a number, not flags; defaultBits stays
// zero and unused because hasDefault is false.
InputInfo in(const char* name) { return InputInfo{name, false, false, 0}; }
// The default is stored as the float's raw bit pattern so a Constant can carry it unchanged; for
// example, 1.0f becomes 0x3F800000.
InputInfo in(const char* name, float defaultValue) {
    return InputInfo{name, false, true, std::bit_cast<uint32_t>(defaultValue)};
}
// A flag input is written as a flag expression; this form has no default, and the next overload's
// default holds raw flag bits rather than a float.
InputInfo flagsIn(const char* name) { return InputInfo{name, true, false, 0}; }
InputInfo flagsIn(const char* name, uint32_t defaultBits) { return InputInfo{name, true, true, defaultBits}; }

// Inputs given with their numbers from the module's header, so the order in
// which the language writes them is the order in which the module reads them.
// Every number from 0 up must be given exactly once.
std::vector<InputInfo> byNumber(std::initializer_list<std::pair<int, InputInfo>> numbered) {
    // Both vectors are sized by the number of pairs, so the range check and the duplicate check
    // together make sure every slot is filled. For example, {1,b},{0,a} gives [a,b], while
    // {0,a},{2,b} throws because 2 is past the end.
    std::vector<InputInfo> inputs(numbered.size());
    std::vector<bool> given(numbered.size(), false);
    for (const auto& [k, info] : numbered) {
        if (k < 0 || static_cast<size_t>(k) >= inputs.size() || given[static_cast<size_t>(k)])
            throw std::logic_error("input " + std::to_string(k) + " of '" + info.name + "' is out of order");
        inputs[static_cast<size_t>(k)] = info;
        given[static_cast<size_t>(k)] = true;
    }
    return inputs;
}

// Builds count plain inputs with no defaults, each named prefix plus its index: prefix "in" and
// count 3 give in0, in1, in2.
std::vector<InputInfo> numbered(const char* prefix, int count) {
    std::vector<InputInfo> inputs;
    for (int k = 0; k < count; ++k) inputs.push_back(in((std::string(prefix) + std::to_string(k)).c_str()));
    return inputs;
}

// Builds the table for allModules; a misnumbered byNumber list throws std::logic_error from here
// on the first call. Lookup by name is a linear search, so a repeated name would resolve to the
// earlier entry.
std::vector<ModuleInfo> makeModules() {
    std::vector<ModuleInfo> m;
    m.push_back({ModuleType::Mul, "Mul", {in("a"), in("b")}, {}, {}});
    m.push_back({ModuleType::ChannelGate, "ChannelGate", {in("signal"), in("gain", 1.0f)}, {}, {}});
    m.push_back({ModuleType::VoiceManager, "VoiceManager", {}, {}, {}});
    {
        // The sixteen signals come first and then their sixteen gains, so the gain for inK sits at
        // index 16 + K; for example, gain3 is at 19.
        std::vector<InputInfo> inputs = numbered("in", 16);
        for (InputInfo& g : numbered("gain", 16)) inputs.push_back(g);
        m.push_back({ModuleType::Mixer, "Mixer", inputs, {}, {}});
    }
    m.push_back({ModuleType::VoiceAmp, "VoiceAmp", {in("signal"), in("env")}, {}, {}});
    // In the Envelope and Lfo entries each flag name owns a single bit (mask equals value), so
    // describeFlags prints a name only when its bit is set.
    m.push_back({ModuleType::Envelope,
                 "Envelope",
                 {in("delay", 0.0f), in("attack"), in("decay"), in("sustain"), in("hold"), in("release"), in("signal"),
                  flagsIn("flags", 0)},
                 {{"expdecay", 0x1, 0x1}, {"exprelease", 0x2, 0x2}, {"inverted", 0x80, 0x80}},
                 {}});
    m.push_back({ModuleType::Lfo,
                 "Lfo",
                 {flagsIn("flags", 0), in("rate"), in("shape", 0.5f), in("phase", 0.0f), in("amp", 1.0f),
                  in("wander", 0.0f), in("ampwander", 0.0f)},
                 {{"triangle", 0x1, 0x1},
                  {"pulse", 0x2, 0x2},
                  {"hold", 0x4, 0x4},
                  {"smooth", 0x8, 0x8},
                  {"unipolar", 0x10, 0x10},
                  {"negative", 0x20, 0x20},
                  {"sync", 0x40, 0x40},
                  {"stereo", 0x80, 0x80}},
                 {}});
    m.push_back({ModuleType::Noise, "Noise", byNumber({{NoiseInColour, in("colour")}, {NoiseInAmplitude, in("amp")}}), {}, {}});
    // sine, parabola and saw share the two-bit field 0x3 with values 0, 1 and 2. A zero field
    // therefore reads as sine, and a field of 3 has no name. The remaining names are single bits.
    m.push_back({ModuleType::Oscillator,
                 "Oscillator",
                 {flagsIn("flags", 0), in("coarse", 0.0f), in("fine", 0.0f), in("width", 0.5f), in("pm", 0.0f),
                  in("amp", 1.0f)},
                 {{"sine", 0x3, 0x0},
                  {"parabola", 0x3, 0x1},
                  {"saw", 0x3, 0x2},
                  {"diff", 0x4, 0x4},
                  {"sum", 0x8, 0x8},
                  {"triangle", 0x10, 0x10},
                  {"pulse", 0x20, 0x20},
                  {"fixed", 0x40, 0x40},
                  {"stereo", 0x80, 0x80}},
                 {}});
    m.push_back({ModuleType::Waveguide,
                 "Waveguide",
                 {in("position"), in("pressure"), in("speed"), in("detune", 0.0f), in("offset", 0.0f)},
                 {},
                 {}});
    m.push_back({ModuleType::Shaper,
                 "Shaper",
                 byNumber({{ShaperInSignal, in("signal")},
                           {ShaperInFlags, flagsIn("flags")},
                           {ShaperInRate, in("rate")},
                           {ShaperInDrive, in("drive")},
                           {ShaperInCrossMix, in("mix", 0.0f)},
                           {ShaperInGain, in("gain")}}),
                 {{"softclip", kShaperKindMask, SoftClip},
                  {"quantise", kShaperKindMask, Quantise},
                  {"hardclip", kShaperKindMask, HardClip},
                  {"exp", kShaperExponentialScale, kShaperExponentialScale},
                  {"stereo", kShaperStereo, kShaperStereo}},
                 {}});
    // The stages parameter is written stages(n) and, by the FlagParameter rule, is stored as n - 1
    // in 8 bits at kBiquadCascadeShift. A stored 0 therefore means one stage, and describeFlags
    // leaves it out.
    m.push_back({ModuleType::Biquad,
                 "Biquad",
                 byNumber({{BiquadInSignal, in("signal")},
                           {BiquadInFlags, flagsIn("flags")},
                           {BiquadInFrequency, in("freq")},
                           {BiquadInQ, in("q")}}),
                 {{"lowpass", kBiquadKindMask, LowPass},
                  {"highpass", kBiquadKindMask, HighPass},
                  {"bandpass", kBiquadKindMask, BandPassPeakQ},
                  {"bandpass0db", kBiquadKindMask, BandPassUnity},
                  {"notch", kBiquadKindMask, Notch},
                  {"allpass", kBiquadKindMask, AllPass},
                  {"exp", kBiquadExponentialScale, kBiquadExponentialScale},
                  {"stereo", kBiquadStereo, kBiquadStereo}},
                 {{"stages", kBiquadCascadeShift, 8, 1}}});
    {
        // The signal is first, then band0..band9 at indices 1 to 10, and the overall gain last at
        // index 11.
        std::vector<InputInfo> inputs{in("signal")};
        for (InputInfo& b : numbered("band", 10)) inputs.push_back(b);
        inputs.push_back(in("gain"));
        m.push_back({ModuleType::GraphicEq, "GraphicEq", inputs, {}, {}});
    }
    // TunedDelay and Echo share the delay input numbers and flag constants; their length parameter
    // has offset 0, so the stored field equals the written number.
    m.push_back({ModuleType::TunedDelay,
                 "TunedDelay",
                 byNumber({{DelayInSignal, in("signal")},
                           {DelayInFlags, flagsIn("flags")},
                           {DelayInModulation, in("mod", 0.0f)}}),
                 {{"synced", kDelayLengthKindMask, kDelayNoteSynced},
                  {"shorten", kDelayMode, kDelayMode},
                  {"stereo", kDelayStereo, kDelayStereo}},
                 {{"length", kDelayLengthShift, 24, 0}}});
    m.push_back({ModuleType::Echo,
                 "Echo",
                 byNumber({{DelayInSignal, in("signal")},
                           {DelayInFlags, flagsIn("flags")},
                           {DelayInModulation, in("mod", 0.0f)},
                           {EchoInFeedback, in("feedback")},
                           {EchoInDamping, in("damp")},
                           {EchoInDry, in("dry")},
                           {EchoInWet, in("wet")}}),
                 {{"synced", kDelayLengthKindMask, kDelayNoteSynced},
                  {"highpass", kDelayHighPass, kDelayHighPass},
                  {"pingpong", kDelayMode, kDelayMode},
                  {"stereo", kDelayStereo, kDelayStereo}},
                 {{"length", kDelayLengthShift, 24, 0}}});
    m.push_back({ModuleType::Reverb,
                 "Reverb",
                 byNumber({{ReverbInSignal, in("signal")},
                           {ReverbInGain, in("gain")},
                           {ReverbInSize, in("size")},
                           {ReverbInDamping, in("damp")},
                           {ReverbInDry, in("dry")},
                           {ReverbInWet, in("wet")},
                           {ReverbInWidth, in("width")}}),
                 {},
                 {}});
    m.push_back({ModuleType::Compressor,
                 "Compressor",
                 byNumber({{CompressorInSignal, in("signal")},
                           {CompressorInDetector, in("detector")},
                           {CompressorInThreshold, in("threshold")},
                           {CompressorInRatio, in("ratio")},
                           {CompressorInAttack, in("attack")},
                           {CompressorInRelease, in("release")}}),
                 {},
                 {}});
    m.push_back({ModuleType::DcBlocker, "DcBlocker", {in("signal")}, {}, {}});
    // The Controller's index is a flags input without flag names; describeFlags writes it as cc(a,
    // b) instead.
    m.push_back({ModuleType::Controller, "Controller", {flagsIn("index"), in("scale", 1.0f)}, {}, {}});
    m.push_back({ModuleType::KeyTrack, "KeyTrack", {in("scale", 1.0f)}, {}, {}});
    m.push_back({ModuleType::VelocityTrack, "VelocityTrack", {in("scale", 1.0f)}, {}, {}});
    m.push_back({ModuleType::Crossfade, "Crossfade", {in("a"), in("b"), in("mix")}, {}, {}});
    m.push_back({ModuleType::Add, "Add", {in("a"), in("b")}, {}, {}});
    m.push_back({ModuleType::MulAlt, "Mul27", {in("a"), in("b")}, {}, {}});
    m.push_back({ModuleType::Clip, "Clip", {in("signal"), in("limit")}, {}, {}});
    m.push_back({ModuleType::Pan, "Pan", {in("signal"), in("pos")}, {}, {}});
    m.push_back({ModuleType::VoiceRandom, "VoiceRandom", {in("amount")}, {}, {}});
    // slot takes the low six bits with offset 0, and describeFlags always prints it, even as
    // slot(0).
    m.push_back({ModuleType::Sampler,
                 "Sampler",
                 {flagsIn("flags"), in("coarse", 0.0f), in("fine", 0.0f), in("loopstart", 0.0f), in("loopend", 1.0f),
                  in("amp", 1.0f)},
                 {{"backward", 0x40, 0x40}, {"loop", 0x80, 0x80}},
                 {{"slot", 0, 6, 0}}});
    return m;
}

// Sixteen characters hold "0x", at most eight hex digits and the terminator.
std::string hex(uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", bits);
    return text;
}

}  // namespace

const std::vector<ModuleInfo>& allModules() {
    // A function-local static, so the table is built on the first call and every later call
    // returns the same vector; pointers from findModule and moduleInfo stay valid for the rest of
    // the program.
    static const std::vector<ModuleInfo> modules = makeModules();
    return modules;
}

// Linear search by exact name; returns the first match.
const ModuleInfo* findModule(const std::string& name) {
    for (const ModuleInfo& m : allModules())
        if (m.name == name) return &m;
    return nullptr;
}

// Matches the numeric module type as read from a descriptor; a type without an entry gives null.
const ModuleInfo* moduleInfo(uint32_t type) {
    for (const ModuleInfo& m : allModules())
        if (static_cast<uint32_t>(m.type) == type) return &m;
    return nullptr;
}

// On a match, bits receives only the name's value, not its mask, and the function returns true;
// otherwise bits is left untouched. For a zero-valued enumerated name such as sine, bits becomes
// 0.
bool lookupFlagName(const ModuleInfo& module, const std::string& name, uint32_t& bits) {
    for (const FlagName& f : module.flagNames)
        if (f.name == name) {
            bits = f.value;
            return true;
        }
    return false;
}

std::string describeFlags(const ModuleInfo& module, uint32_t bits) {
    // Controller flags hold two numbers. Below 4096 the word prints as cc(bits >> 8, low byte), so
    // 0x305 gives cc(3, 5); larger words print in hex.
    if (module.type == ModuleType::Controller) {
        if (bits < 4096) return "cc(" + std::to_string(bits >> 8) + ", " + std::to_string(bits & 0xFF) + ")";
        return hex(bits);
    }
    std::string text;
    // covered collects every bit the text accounts for; any set bit outside it turns the whole
    // result into hex.
    uint32_t covered = 0;
    auto append = [&](const std::string& term) { text += (text.empty() ? "" : "|") + term; };
    // Enumerated fields first (one name per field), then single bits.
    uint32_t doneMasks = 0;
    for (const FlagName& f : module.flagNames) {
        // An entry whose mask differs from its value belongs to an enumerated field; doneMasks
        // makes sure each field is handled once, however many names share it.
        if (f.mask == f.value || (doneMasks & f.mask)) continue;
        doneMasks |= f.mask;
        bool named = false;
        // Finds the name whose value equals the field's contents; for example, Oscillator bits
        // 0x82 have field value 2, which gives saw.
        for (const FlagName& g : module.flagNames)
            if (g.mask == f.mask && g.value == (bits & f.mask)) {
                append(g.name);
                named = true;
            }
        // A field with no matching name stays uncovered unless it is zero, so Oscillator bits 0x3
        // end up printed as 0x3.
        if (named) covered |= f.mask;
        else if ((bits & f.mask) == 0) covered |= f.mask;  // an unnamed zero field: the default
    }
    // Single-bit names follow all fields, in table order, so Oscillator 0x82 prints saw|stereo.
    for (const FlagName& f : module.flagNames)
        if (f.mask == f.value && (bits & f.mask)) {
            append(f.name);
            covered |= f.mask;
        }
    for (const FlagParameter& p : module.flagParameters) {
        // Width 32 is handled separately because shifting 1u by 32 is undefined; otherwise width 6
        // at shift 0, for example, gives the mask 0x3F.
        const uint32_t fieldMask = (p.width >= 32 ? 0xFFFFFFFFu : ((1u << p.width) - 1)) << p.shift;
        const uint32_t field = (bits & fieldMask) >> p.shift;
        // A zero field is omitted except for slot, and the printed number adds the offset back, so
        // a stored Biquad stages field of 2 prints stages(3).
        if (field != 0 || p.name == "slot") append(p.name + "(" + std::to_string(field + p.offset) + ")");
        covered |= fieldMask;
    }
    // If any set bit is explained by no name or parameter, the whole word is printed in hex rather
    // than as a partial flag expression.
    if ((bits & ~covered) != 0) return hex(bits);
    // 0 appears only when nothing was named; for Oscillator a zero word still prints sine, because
    // sine has the value 0.
    return text.empty() ? "0" : text;
}

}  // namespace velmora::tool
