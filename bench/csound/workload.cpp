// The side-by-side workload on velmora's side, written with the engine's own
// patch and song builders: sixteen band-limited saw voices, each through a
// two-stage resonant low-pass swept by its own Lfo, an amplitude envelope and
// a pan, summed through a stereo reverb (dry 0.7, wet 0.3). workload.csd
// describes the same instrument for the other engine. Writes patch.bin and
// song.bin into the folder it is given; velmora-tool renders them.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/patch_builder.h"
#include "modules/processors/biquad.h"
#include "modules/processors/reverb.h"
#include "modules/processors/routing.h"
#include "modules/sources/envelope.h"
#include "modules/sources/lfo.h"
#include "modules/sources/oscillator.h"
#include "player/render.h"
#include "sequencer/song_builder.h"
#include "tools/tool_io.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

constexpr int kVoices = 16;
constexpr double kTempo = 128.0;
constexpr double kTicksPerBeat = 480.0;
// Every note sounds from the first frame to 59.5 s; the 0.5 s release ends by 60 s.
constexpr double kNoteSeconds = 59.5;

// Envelope times are cubic: seconds = 9.5 * x^3 roughly, so x = cbrt(seconds / 9.5).
float cubicTime(double seconds) { return static_cast<float>(std::cbrt(seconds / 9.5)); }

// One channel plays all sixteen voices, as one instrument. What differs from
// voice to voice comes from its note: voice v plays key 36 + 3v at velocity
// 4 + 8v; its Lfo's rate is key / 128 * 0.8 and its pan position velocity /
// 128 = (v + 0.5) / 16. workload.csd's score lists the same figures.
int voiceKey(int v) { return 36 + 3 * v; }
int voiceVelocity(int v) { return 4 + 8 * v; }
constexpr float kLfoRatePerKeyValue = 0.8f;

// The template: Oscillator -> Biquad (two low-pass stages, the cutoff 0.55 +-
// 0.15 on the exponential scale, Q 2) -> Pan -> VoiceAmp with the Envelope's
// level.
Ref voiceTemplate(PatchBuilder& b) {
    const Ref saw = b.wire(ModuleType::Oscillator,
                           {{OscInFlags, b.flags(2)},  // the sawtooth family
                            {OscInCoarse, b.zero()},
                            {OscInFine, b.zero()},
                            {OscInWidth, b.constant(0.5f)},
                            {OscInPhaseMod, b.zero()},
                            {OscInAmplitude, b.constant(0.1f)}},
                           false);
    const Ref rate = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, b.constant(kLfoRatePerKeyValue)}}, false);
    const Ref lfo = b.wire(ModuleType::Lfo,
                           {{LfoInFlags, b.flags(0)},  // a sine
                            {LfoInRate, rate},
                            {LfoInShape, b.constant(0.5f)},
                            {LfoInOffset, b.zero()},
                            {LfoInAmplitude, b.constant(0.15f)},
                            {LfoInRateWander, b.zero()},
                            {LfoInAmpWander, b.zero()}},
                           false);
    const Ref cutoff = b.wire(ModuleType::Add, {{OperandInA, lfo}, {OperandInB, b.constant(0.55f)}}, false);
    // Q 2 is resonance 2^(10 q): q = 0.1.
    const uint32_t filterFlags = LowPass | kBiquadExponentialScale | (1u << kBiquadCascadeShift);
    const Ref filter = b.wire(ModuleType::Biquad,
                              {{BiquadInSignal, saw},
                               {BiquadInFlags, b.flags(filterFlags)},
                               {BiquadInFrequency, cutoff},
                               {BiquadInQ, b.constant(0.1f)}},
                              false);
    const Ref position = b.wire(ModuleType::VelocityTrack, {{VoiceTrackInScale, b.constant(1.0f)}}, false);
    const Ref pan = b.wire(ModuleType::Pan, {{PanInSignal, filter}, {PanInPosition, position}}, false);
    const Ref env = b.wire(ModuleType::Envelope,
                           {{EnvInDelay, b.zero()},
                            {EnvInAttack, b.constant(cubicTime(0.05))},
                            {EnvInDecay, b.constant(cubicTime(0.3))},
                            {EnvInSustainLevel, b.constant(0.6f)},
                            {EnvInSustainTime, b.constant(1.0f)},
                            {EnvInRelease, b.constant(cubicTime(0.5))},
                            {EnvInSignal, b.constant(1.0f)},
                            {EnvInFlags, b.flags(0)}},
                           false);
    return b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, pan}, {VoiceAmpInEnvelope, env}}, false);
}

Patch buildPatch() {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    layout.setZone(0, 0, voiceTemplate(b));
    // The reverb's gain is cubed: 0.25 feeds 1/64 of the sum to its combs.
    const Ref reverb = b.wire(ModuleType::Reverb, {{ReverbInSignal, layout.mixer},
                                                   {ReverbInGain, b.constant(0.25f)},
                                                   {ReverbInSize, b.constant(0.8f)},
                                                   {ReverbInDamping, b.constant(0.3f)},
                                                   {ReverbInDry, b.constant(0.7f)},
                                                   {ReverbInWet, b.constant(0.3f)},
                                                   {ReverbInWidth, b.constant(1.0f)}});
    b.setInput(layout.root, OperandInA, reverb);
    return b.build(static_cast<float>(kTempo));
}

bool buildSong(std::vector<uint8_t>& blob, std::string& error) {
    const double samplesPerTick = samplesPerTickFor(kTempo, kTicksPerBeat);
    const auto offTick = static_cast<uint32_t>(std::lround(kNoteSeconds * kSampleRate / samplesPerTick));
    std::vector<TickEvent> events;
    for (int v = 0; v < kVoices; ++v) {
        events.push_back(TickEvent{0, 0, NoteOn, voiceKey(v), voiceVelocity(v)});
        events.push_back(TickEvent{offTick, 0, NoteOff, voiceKey(v), 0});
    }
    return encodeSong(events, samplesPerTick, blob, error);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR (writes DIR/patch.bin and DIR/song.bin)\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Patch patch = buildPatch();
    std::string error = validatePatch(patch);
    std::vector<uint8_t> song;
    if (error.empty()) buildSong(song, error);
    if (error.empty() && tool::writeFile(dir + "/patch.bin", serializePatch(patch), error) &&
        tool::writeFile(dir + "/song.bin", song, error)) {
        return 0;
    }
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}
