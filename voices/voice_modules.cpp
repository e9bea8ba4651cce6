// The channel gate, the voice amplifier that reports its envelope's stage,
// and the modules that turn the current note into control values.
#include "voices/voice_modules.h"

#include <cmath>

#include "engine/engine.h"
#include "engine/frame_pair.h"
#include "engine/numerics.h"

namespace velmora {

namespace {

// The follower's pole: a time constant of about 19,152 frames (0.43 s).
constexpr double kGateSmoothing = 0.9999477863311768;
// The float nearest 1e-6: below it the channel falls asleep.
constexpr double kGateSleepLevel = 9.999999974752427e-07;

void renderProduct(Node& node) {
    const Frame* a = inputFrames(node, 0);
    const Frame* b = inputFrames(node, 1);
    for (int i = 0; i < kBlockFrames; ++i) storeFrame(node.out[i], loadFrame(a[i]) * loadFrame(b[i]));
}

void trackVoiceValue(Node& node, int32_t clock, float voiceValue) {
    if (!beginBlock(node, clock)) return;
    const float left = static_cast<float>(static_cast<double>(voiceValue) * inputValue(node, 0));
    const float right = static_cast<float>(static_cast<double>(voiceValue) * inputRightValue(node, 0));
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace

void processChannelGate(Node& node, int32_t clock) {
    if (clock <= node.lastBlock) return;
    // Asleep: nothing is pulled and the last rendered block stays readable.
    if (node.state.u[GateAwake] == 0) return;
    node.lastBlock = clock;
    pull(node, 0, clock);
    pull(node, 1, clock);
    renderProduct(node);
    // The level is stored as a float every frame; the sleep test looks at it
    // before that rounding.
    float stored = node.state.f[GateLevel];
    double level = stored;
    for (int i = 0; i < kBlockFrames; ++i) {
        const double s = std::fabs(static_cast<double>(node.out[i].left)) + std::fabs(static_cast<double>(node.out[i].right));
        level = s + (level - s) * kGateSmoothing;
        stored = static_cast<float>(level);
        if (level < kGateSleepLevel) {
            node.state.u[GateAwake] = 0;
            break;
        }
        level = stored;
    }
    node.state.f[GateLevel] = stored;
}

void processVoiceAmp(Node& node, int32_t clock) {
    if (beginBlock(node, clock)) {
        pull(node, 0, clock);
        pull(node, 1, clock);
        renderProduct(node);
    }
    // The envelope's stage goes up to the VoiceManager on every pull.
    node.state.u[0] = node.inputs[1]->state.u[0];
}

void processKeyTrack(Node& node, int32_t clock) { trackVoiceValue(node, clock, gEngine.currentVoice->keyValue); }

void processVelocityTrack(Node& node, int32_t clock) {
    trackVoiceValue(node, clock, gEngine.currentVoice->velocityValue);
}

void processVoiceRandom(Node& node, int32_t clock) {
    enum : int { Rendered = 0, RandomLeft = 1, RandomRight = 2 };
    if (node.state.i[Rendered] != 0) return;  // one draw for the life of the note
    node.state.i[Rendered] = 1;
    pull(node, 0, clock);
    node.state.f[RandomLeft] = static_cast<float>(nextRandom());
    node.state.f[RandomRight] = static_cast<float>(nextRandom());
    const float amount = inputValue(node, 0);
    const float left = static_cast<float>(static_cast<double>(node.state.f[RandomLeft]) * amount);
    const float right = std::signbit(amount) ? static_cast<float>(static_cast<double>(node.state.f[RandomRight]) * amount) : left;
    for (Frame& f : node.out) f = {left, right};
}

}  // namespace velmora
