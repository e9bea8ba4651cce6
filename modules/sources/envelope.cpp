// The Envelope: start, delay, attack, decay, sustain, release, done; the
// level multiplies the signal of input 6. Inputs 0 to 5 are pulled lazily,
// right before the stage that needs them reads them.
#include "modules/sources/envelope.h"

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

namespace {

enum : int {
    InDelay = 0,
    InAttack = 1,
    InDecay = 2,
    InSustainLevel = 3,
    InSustainTime = 4,
    InRelease = 5,
    InSignal = 6,
    InFlags = 7,
};

// The voice state a note-off (or the main envelope's own release) sets.
constexpr int32_t kVoiceReleased = 6;
// Decay ends within 2^-10 of the sustain level; release ends below 2^-10.
constexpr double kEndMargin = 0.0009765625;
// An exponential segment shrinks by 2^-10 over its nominal length.
constexpr double kExponentialBase = 0.0009765625;
// A sustain time at (almost) the top of its range holds for 100 seconds,
// in effect until the note is released.
constexpr int32_t kHoldThreshold = 418380;
constexpr int32_t kHoldFrames = 4410000;
// Not a stored stage: where frame 0 enters when the voice orders a release.
constexpr int32_t kEnterRelease = -1;

inline int32_t lengthFrames(float x) { return floorToInt(cubeTime(x)); }

inline float segmentStep(bool exponential, double rate, double linearScale) {
    if (exponential) return static_cast<float>(mathPow(kExponentialBase, rate));
    return static_cast<float>(rate * linearScale);
}

}  // namespace

void processEnvelope(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    pull(node, InFlags, clock);
    const uint32_t flags = inputFlags(node, InFlags);
    node.state.u[EnvFlags] = flags;
    const bool exponentialDecay = (flags & EnvExponentialDecay) != 0;
    const bool exponentialRelease = (flags & EnvExponentialRelease) != 0;
    const bool inverted = (flags & EnvInverted) != 0;

    int32_t stage = node.state.i[EnvStage];
    int32_t stageClock = node.state.i[EnvStageClock];
    float level = node.state.f[EnvLevel];
    float accumulator = node.state.f[EnvAccumulator];
    int32_t delayFrames = node.state.i[EnvDelayFrames];
    float attackStep = node.state.f[EnvAttackStep];
    float decayStep = node.state.f[EnvDecayStep];
    float sustain = node.state.f[EnvSustainLevel];
    int32_t sustainFrames = node.state.i[EnvSustainFrames];
    float releaseStep = node.state.f[EnvReleaseStep];

    // The voice's release order is read once per block, before frame 0; the
    // release then starts from whatever level the envelope has reached.
    const Voice* voice = gEngine.currentVoice;
    bool releaseAtFrameZero = false;
    if (voice != nullptr && voice->state == kVoiceReleased && stage < StageRelease) {
        stage = StageSustain;
        sustain = level;
        releaseAtFrameZero = true;
    }

    const Frame* signal = inputFrames(node, InSignal);
    bool signalPulled = false;
    for (int i = 0; i < kBlockFrames; ++i) {
        // Each case either ends the frame (break) or completes its stage and
        // runs the next one in the same frame (fallthrough).
        switch (i == 0 && releaseAtFrameZero ? kEnterRelease : stage) {
            case StageStart:
                stageClock = clock;
                pull(node, InDelay, clock);
                delayFrames = lengthFrames(inputValue(node, InDelay));
                stage = StageDelay;
                [[fallthrough]];
            case StageDelay:
                if (clock + i - stageClock < delayFrames) break;
                pull(node, InAttack, clock);
                attackStep = static_cast<float>(cubeRate(inputValue(node, InAttack)));
                stage = StageAttack;
                [[fallthrough]];
            case StageAttack:
                // A level of exactly 1.0 is output once more; the next
                // frame's overshoot is cut back to 1.0.
                level = static_cast<float>(static_cast<double>(level) + attackStep);
                if (level <= 1.0f) break;
                level = 1.0f;
                accumulator = 1.0f;
                pull(node, InSustainLevel, clock);
                sustain = inputValue(node, InSustainLevel);
                pull(node, InDecay, clock);
                decayStep = segmentStep(exponentialDecay, cubeRate(inputValue(node, InDecay)),
                                        1.0 - static_cast<double>(sustain));
                stage = StageDecay;
                [[fallthrough]];
            case StageDecay:
                if (i == 0) {
                    pull(node, InSustainLevel, clock);
                    sustain = inputValue(node, InSustainLevel);
                }
                if (exponentialDecay) {
                    accumulator = static_cast<float>(static_cast<double>(accumulator) * decayStep);
                    level = static_cast<float>(sustain + static_cast<double>(accumulator) * (1.0 - sustain));
                } else {
                    level = static_cast<float>(static_cast<double>(level) - decayStep);
                }
                if (level > sustain + kEndMargin) break;
                level = sustain;
                // The sustain is timed from the block's first frame.
                stageClock = clock;
                pull(node, InSustainTime, clock);
                sustainFrames = lengthFrames(inputValue(node, InSustainTime));
                if (sustainFrames >= kHoldThreshold) sustainFrames = kHoldFrames;
                stage = StageSustain;
                [[fallthrough]];
            case StageSustain:
                if (i == 0) {
                    pull(node, InSustainLevel, clock);
                    sustain = inputValue(node, InSustainLevel);
                }
                level = sustain;
                if (clock + i - stageClock < sustainFrames) break;
                [[fallthrough]];
            case kEnterRelease:
                accumulator = 1.0f;
                pull(node, InRelease, clock);
                releaseStep = segmentStep(exponentialRelease, cubeRate(inputValue(node, InRelease)), sustain);
                stage = StageRelease;
                [[fallthrough]];
            case StageRelease:
                if (exponentialRelease) {
                    accumulator = static_cast<float>(static_cast<double>(accumulator) * releaseStep);
                    level = static_cast<float>(static_cast<double>(accumulator) * sustain);
                } else {
                    level = static_cast<float>(static_cast<double>(level) - releaseStep);
                }
                if (level >= kEndMargin) break;
                level = 0.0f;
                stage = StageDone;
                break;
            default:  // Done: the level stays 0
                break;
        }
        if (!signalPulled) {
            pull(node, InSignal, clock);
            signalPulled = true;
        }
        const double gain = inverted ? 1.0 - static_cast<double>(level) : static_cast<double>(level);
        const float sample = static_cast<float>(static_cast<double>(signal[i].left) * gain);
        node.out[i] = {sample, sample};
    }

    node.state.i[EnvStage] = stage;
    node.state.i[EnvStageClock] = stageClock;
    node.state.f[EnvLevel] = level;
    node.state.f[EnvAccumulator] = accumulator;
    node.state.i[EnvDelayFrames] = delayFrames;
    node.state.f[EnvAttackStep] = attackStep;
    node.state.f[EnvDecayStep] = decayStep;
    node.state.f[EnvSustainLevel] = sustain;
    node.state.i[EnvSustainFrames] = sustainFrames;
    node.state.f[EnvReleaseStep] = releaseStep;
}

}  // namespace velmora
