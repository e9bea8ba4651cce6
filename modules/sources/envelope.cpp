// The Envelope: start, delay, attack, decay, sustain, release, done; the
// level multiplies the signal of input 6. Inputs 0 to 5 are pulled lazily,
// right before the stage that needs them reads them.
#include "modules/sources/envelope.h"

#include <bit>

#include "engine/engine.h"
#include "engine/numerics.h"
#include "engine/rounding.h"

namespace velmora {

namespace {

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

// One frame's output: the signal times the level, or times 1 - level when
// inverted, in double and rounded to a float. Not inverted, both factors are
// floats, so the double product is exact and its rounding is the float
// product itself, in every rounding mode: that one runs on floats.
template <bool kInverted>
inline float shaped(float signal, float level) {
    if constexpr (kInverted) return static_cast<float>(static_cast<double>(signal) * (1.0 - static_cast<double>(level)));
    return signal * level;
}

// The block's output for a level that holds for all sixteen frames. A
// Constant's sixteen frames are all the same, so one product serves them;
// and through a sustain that product stays the same from block to block, so
// a block that already holds it is left as it is (its memory not even
// touched), and EnvBlockHeld tells the voice amplifier it may read the one
// sample instead of the block.
//
// The mark stored in EnvBlockHeld: kHeldBlock, the rounding mode's key, and
// kHeldSustain where the block is a held sustain's.
constexpr uint32_t kHeldBlock = 0x80000000u;
constexpr uint32_t kHeldSustain = 0x40000000u;

template <bool kInverted>
void writeHeldLevel(Node& node, const Node& signalNode, float level, uint32_t mark) {
    StateWords& s = node.state;
    if (signalNode.process == processConstant) {
        const float sample = shaped<kInverted>(signalNode.out[0].left, level);
        const uint32_t sampleBits = std::bit_cast<uint32_t>(sample);
        if (s.u[EnvBlockHeld] == 0 || s.u[EnvHeldSample] != sampleBits) {
            for (Frame& frame : node.out) frame = {sample, sample};
            s.u[EnvHeldSample] = sampleBits;
        }
        s.u[EnvBlockHeld] = mark | roundingModeKey();
        return;
    }
    s.u[EnvBlockHeld] = 0;
    const Frame* signal = signalNode.out;
    for (int i = 0; i < kBlockFrames; ++i) {
        const float sample = shaped<kInverted>(signal[i].left, level);
        node.out[i] = {sample, sample};
    }
}

// Whole blocks inside one stage that moves the level every frame. next(level)
// advances the stage's own copies by one frame, as the frame loop below does,
// and returns false when the stage ends at that frame; the block is then left
// to the frame loop, which renders it from the start (the signal, pulled
// after frame 0, is where the frame loop pulls it too). Returns true with the
// whole block written and last holding the level of frame 15.
template <bool kInverted, typename Next>
bool segmentBlock(Node& node, int32_t clock, Next next, float& last) {
    float level;
    if (!next(level)) return false;
    node.state.u[EnvBlockHeld] = 0;  // the frames below differ
    pull(node, EnvInSignal, clock);
    const Frame* signal = inputFrames(node, EnvInSignal);
    for (int i = 0;; ++i) {
        const float sample = shaped<kInverted>(signal[i].left, level);
        node.out[i] = {sample, sample};
        if (i == kBlockFrames - 1) break;
        if (!next(level)) return false;
    }
    last = level;
    return true;
}

template <typename Next>
bool segmentBlock(Node& node, int32_t clock, bool inverted, Next next, float& last) {
    return inverted ? segmentBlock<true>(node, clock, next, last) : segmentBlock<false>(node, clock, next, last);
}

// Every other block, frame by frame where a stage moves the level; kept out
// of processEnvelope so that the held sustain pays for none of its set-up.
[[gnu::noinline]] void renderEnvelopeBlock(Node& node, int32_t clock, uint32_t flags, bool releaseOrdered) {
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
    bool releaseAtFrameZero = false;
    if (releaseOrdered && stage < StageRelease) {
        stage = StageSustain;
        sustain = level;
        releaseAtFrameZero = true;
    }

    const Frame* signal = inputFrames(node, EnvInSignal);
    // The segments below compute what the frame loop computes: a float plus
    // or minus a float, or a float times a float, in double, rounded to a
    // float. That is exactly the float operation (a double holds more than
    // twice a float's precision), so they run on floats.
    bool wholeBlock = false;  // the level holds for the block
    bool rendered = false;    // the block was rendered inside its stage
    if (!releaseAtFrameZero) {
        switch (stage) {
            case StageDelay:
                wholeBlock = clock + (kBlockFrames - 1) - stageClock < delayFrames;
                break;
            case StageAttack: {
                float x = level;
                rendered = segmentBlock(node, clock, inverted, [&x, attackStep](float& out) {
                    x += attackStep;
                    out = x;
                    return x <= 1.0f;
                }, level);
                break;
            }
            case StageDecay:
                // The decay reads the sustain level at frame 0, as below.
                pull(node, EnvInSustainLevel, clock);
                sustain = inputValue(node, EnvInSustainLevel);
                if (exponentialDecay) {
                    float a = accumulator;
                    const double floor = sustain + kEndMargin;
                    const double span = 1.0 - static_cast<double>(sustain);
                    const float held = sustain;
                    rendered = segmentBlock(node, clock, inverted, [&a, decayStep, held, span, floor](float& out) {
                        a *= decayStep;
                        out = static_cast<float>(held + static_cast<double>(a) * span);
                        return out > floor;
                    }, level);
                    if (rendered) accumulator = a;
                } else {
                    float x = level;
                    const double floor = sustain + kEndMargin;
                    rendered = segmentBlock(node, clock, inverted, [&x, decayStep, floor](float& out) {
                        x -= decayStep;
                        out = x;
                        return x > floor;
                    }, level);
                }
                break;
            case StageSustain:
                if (clock + (kBlockFrames - 1) - stageClock < sustainFrames) {
                    // The frame loop would read the sustain level at frame 0
                    // and hold it for all sixteen frames.
                    pull(node, EnvInSustainLevel, clock);
                    sustain = inputValue(node, EnvInSustainLevel);
                    level = sustain;
                    wholeBlock = true;
                }
                break;
            case StageRelease:
                if (exponentialRelease) {
                    float a = accumulator;
                    const float from = sustain;
                    rendered = segmentBlock(node, clock, inverted, [&a, releaseStep, from](float& out) {
                        a *= releaseStep;
                        out = a * from;
                        return out >= kEndMargin;
                    }, level);
                    if (rendered) accumulator = a;
                } else {
                    float x = level;
                    rendered = segmentBlock(node, clock, inverted, [&x, releaseStep](float& out) {
                        x -= releaseStep;
                        out = x;
                        return x >= kEndMargin;
                    }, level);
                }
                break;
            case StageDone:
                wholeBlock = true;
                break;
            default:
                break;
        }
    }
    if (wholeBlock) {
        pull(node, EnvInSignal, clock);
        if (inverted) {
            writeHeldLevel<true>(node, *node.inputs[EnvInSignal], level, kHeldBlock);
        } else {
            writeHeldLevel<false>(node, *node.inputs[EnvInSignal], level, kHeldBlock);
        }
    } else if (!rendered) {
        node.state.u[EnvBlockHeld] = 0;
        bool signalPulled = false;
        for (int i = 0; i < kBlockFrames; ++i) {
            // Each case either ends the frame (break) or completes its stage and
            // runs the next one in the same frame (fallthrough).
            switch (i == 0 && releaseAtFrameZero ? kEnterRelease : stage) {
                case StageStart:
                    stageClock = clock;
                    pull(node, EnvInDelay, clock);
                    delayFrames = lengthFrames(inputValue(node, EnvInDelay));
                    stage = StageDelay;
                    [[fallthrough]];
                case StageDelay:
                    if (clock + i - stageClock < delayFrames) break;
                    pull(node, EnvInAttack, clock);
                    attackStep = static_cast<float>(cubeRate(inputValue(node, EnvInAttack)));
                    stage = StageAttack;
                    [[fallthrough]];
                case StageAttack:
                    // A level of exactly 1.0 is output once more; the next
                    // frame's overshoot is cut back to 1.0.
                    level = static_cast<float>(static_cast<double>(level) + attackStep);
                    if (level <= 1.0f) break;
                    level = 1.0f;
                    accumulator = 1.0f;
                    pull(node, EnvInSustainLevel, clock);
                    sustain = inputValue(node, EnvInSustainLevel);
                    pull(node, EnvInDecay, clock);
                    decayStep = segmentStep(exponentialDecay, cubeRate(inputValue(node, EnvInDecay)),
                                            1.0 - static_cast<double>(sustain));
                    stage = StageDecay;
                    [[fallthrough]];
                case StageDecay:
                    if (i == 0) {
                        pull(node, EnvInSustainLevel, clock);
                        sustain = inputValue(node, EnvInSustainLevel);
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
                    pull(node, EnvInSustainTime, clock);
                    sustainFrames = lengthFrames(inputValue(node, EnvInSustainTime));
                    if (sustainFrames >= kHoldThreshold) sustainFrames = kHoldFrames;
                    stage = StageSustain;
                    [[fallthrough]];
                case StageSustain:
                    if (i == 0) {
                        pull(node, EnvInSustainLevel, clock);
                        sustain = inputValue(node, EnvInSustainLevel);
                    }
                    level = sustain;
                    if (clock + i - stageClock < sustainFrames) break;
                    [[fallthrough]];
                case kEnterRelease:
                    accumulator = 1.0f;
                    pull(node, EnvInRelease, clock);
                    releaseStep = segmentStep(exponentialRelease, cubeRate(inputValue(node, EnvInRelease)), sustain);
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
                pull(node, EnvInSignal, clock);
                signalPulled = true;
            }
            const float sample = inverted ? shaped<true>(signal[i].left, level) : shaped<false>(signal[i].left, level);
            node.out[i] = {sample, sample};
        }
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

}  // namespace

void processEnvelope(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    const Voice* voice = gEngine.currentVoice;
    const bool releaseOrdered = voice != nullptr && voice->state == VoiceReleased;
    const bool sustainHeld = node.state.i[EnvStage] == StageSustain && !releaseOrdered &&
                             clock + (kBlockFrames - 1) - node.state.i[EnvStageClock] < node.state.i[EnvSustainFrames];
    // A held sustain after a held sustain's block in the same rounding mode,
    // with the flags, the sustain level and the signal marked as Constants
    // (which never change): every word and frame the block would write
    // already holds what it would write, so nothing is read or written.
    constexpr uint32_t kConstantWhileHeld = 1u << EnvInFlags | 1u << EnvInSustainLevel | 1u << EnvInSignal;
    if (sustainHeld && (node.constantInputs & kConstantWhileHeld) == kConstantWhileHeld &&
        node.state.u[EnvBlockHeld] == (kHeldBlock | kHeldSustain | roundingModeKey())) {
        return;
    }
    pull(node, EnvInFlags, clock);
    const uint32_t flags = inputFlags(node, EnvInFlags);
    node.state.u[EnvFlags] = flags;
    const bool inverted = (flags & EnvInverted) != 0;

    // A held sustain, where a note spends most of its life: the level is the
    // sustain input read at frame 0 and held for the whole block, and of the
    // stored words only the level and the sustain level take it. This is the
    // block renderEnvelopeBlock would render, without reading and writing back
    // every other word.
    if (sustainHeld) {
        pull(node, EnvInSustainLevel, clock);
        const float sustain = inputValue(node, EnvInSustainLevel);
        node.state.f[EnvLevel] = sustain;
        node.state.f[EnvSustainLevel] = sustain;
        pull(node, EnvInSignal, clock);
        if (inverted) {
            writeHeldLevel<true>(node, *node.inputs[EnvInSignal], sustain, kHeldBlock | kHeldSustain);
        } else {
            writeHeldLevel<false>(node, *node.inputs[EnvInSignal], sustain, kHeldBlock | kHeldSustain);
        }
        return;
    }

    renderEnvelopeBlock(node, clock, flags, releaseOrdered);
}

}  // namespace velmora
