// TunedDelay and Echo: realised delay lengths, feedback, stereo and
// ping-pong routing, and memory safety under hostile control values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "engine/rounding.h"
#include "modules/processors/delays.h"
#include "support/guarded_memory.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using test::GuardedMemory;
using test::NodeArena;
using test::renderBlock;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

constexpr uint32_t fixedLength(uint32_t frames) { return frames << 8; }
constexpr uint32_t kNoteSynced = 0x3;
constexpr uint32_t kHighPass = 0x20;
constexpr uint32_t kShortenOrPingPong = 0x40;
constexpr uint32_t kStereo = 0x80;

using Generator = std::function<Frame(int frame)>;

constexpr float kSilence = 1e-15f;  // the level the denormal guards leave
// Rounding down, a low-pass that has followed the guard's tiny values below
// zero comes back to an echo's level one float step short, so fed-back
// echoes are compared to a few steps.
constexpr float kFedBack = 1e-6f;
inline float tolerance(float expected) { return expected == 0.0f ? kSilence : kFedBack; }

class DelayTest : public ::testing::Test {
protected:
    void SetUp() override { test::resetEngineState(&voice_); }
    void TearDown() override { gEngine.currentVoice = nullptr; }

    // Renders whole blocks of node, writing the source's block by hand, and
    // returns every output frame.
    std::vector<Frame> render(Node& node, int frames, const std::function<Frame(int)>& input) {
        return test::renderFed(node, *source_, frames, input, clock_);
    }

    Node* tunedDelay(uint32_t flags, float dLeft, float dRight) {
        return arena_.wire(ModuleType::TunedDelay, {{DelayInSignal, source_},
                                                    {DelayInFlags, arena_.flags(flags)},
                                                    {DelayInModulation, arena_.constant(dLeft, dRight)}});
    }

    struct EchoControls {
        float d = 0.0f;
        float feedback = 0.0f;
        float damping = 0.0f;
        float dry = 0.0f;
        float wet = 1.0f;
        float dRight = 0.0f;
    };
    Node* echo(uint32_t flags, const EchoControls& c) {
        EchoControls right = c;
        right.d = c.dRight;
        return echo(source_, flags, c, right);
    }
    // An Echo on source whose controls are left's on the left and right's on
    // the right (dRight unused).
    Node* echo(Node* source, uint32_t flags, const EchoControls& left, const EchoControls& right) {
        return arena_.wire(ModuleType::Echo, {{DelayInSignal, source},
                                              {DelayInFlags, arena_.flags(flags)},
                                              {DelayInModulation, arena_.constant(left.d, right.d)},
                                              {EchoInFeedback, arena_.constant(left.feedback, right.feedback)},
                                              {EchoInDamping, arena_.constant(left.damping, right.damping)},
                                              {EchoInDry, arena_.constant(left.dry, right.dry)},
                                              {EchoInWet, arena_.constant(left.wet, right.wet)}});
    }

    NodeArena arena_;
    Node* source_ = arena_.signal();
    Voice voice_{};
    int32_t clock_ = 16;
};

// A ramp through a linear-phase-at-DC delay comes out as the ramp shifted by
// the delay, so (frame - output) reads the realised length directly, whole
// or fractional, once the all-pass transient has died away.
TEST_F(DelayTest, TunedDelayRealisesItsLength) {
    struct Case {
        const char* name;
        uint32_t flags;
        float dLeft;
        float dRight;
        float increment;
        double leftFrames;
        double rightFrames;  // for mono: the right output must equal the left
        double tolerance;
    };
    const Case cases[] = {
        {"mono fixed 16", fixedLength(16) | 0x4, 0.0f, 0.0f, 0.0f, 16.0, 16.0, 0.0},
        // 338 - 16 on the left; 338 * 1.0234375 - 16 = 329.921875 on the right,
        // N = 329, r = 0.921875, realised N + 1 - r.
        {"stereo 338 shortened by a block", fixedLength(338) | kStereo | kShortenOrPingPong | 0x1, 0.0f,
         0.0234375f, 0.0f, 322.0, 329.078125, 1e-3},
        // The fraction is mirrored about N: 100.3 -> 99.7, 100.7 -> 100.3.
        {"target 100.3", fixedLength(100), 0.003f, 0.0f, 0.0f, 99.7, 99.7, 1e-3},
        {"target 100.7", fixedLength(100), 0.007f, 0.0f, 0.0f, 100.3, 100.3, 1e-3},
        // A voice at 441 Hz has a period of 100 frames; 1/128 gives 128 exactly.
        {"note-synced 441 Hz", kNoteSynced, 0.0f, 0.0f, 0.01f, 100.0, 100.0, 1e-3},
        {"note-synced stereo", kNoteSynced | kStereo, 0.0f, 0.5f, 0.0078125f, 128.0, 192.0, 0.0},
    };
    constexpr int kFrames = 640;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        voice_.increment = c.increment;
        Node* node = tunedDelay(c.flags, c.dLeft, c.dRight);
        const bool stereo = (c.flags & kStereo) != 0;
        // The right input differs from the left, so a mono delay that used it shows.
        const auto out = render(*node, kFrames, [](int n) {
            return Frame{static_cast<float>(n), static_cast<float>(n) * (-2.0f)};
        });
        for (int n = kFrames - 64; n < kFrames; ++n) {
            EXPECT_NEAR(n - out[n].left, c.leftFrames, c.tolerance) << "frame " << n;
            if (stereo) {
                EXPECT_NEAR(-2.0 * n - out[n].right, -2.0 * c.rightFrames, 2.0 * c.tolerance) << "frame " << n;
            } else {
                EXPECT_EQ(out[n].right, out[n].left) << "frame " << n;
            }
        }
    }
}

TEST_F(DelayTest, TunedDelayWholeLengthIsAPlainDelay) {
    Node* node = tunedDelay(fixedLength(16) | 0x4, 0.0f, 0.0f);
    const auto out = render(*node, 64, [](int n) { return Frame{n == 3 ? 1.0f : 0.0f, 0.0f}; });
    for (int n = 0; n < 64; ++n) EXPECT_EQ(out[n].left, n == 19 ? 1.0f : 0.0f) << "frame " << n;
}

// Impulse responses: taps listed by frame, everything else silent.
TEST_F(DelayTest, EchoImpulseResponses) {
    struct Tap {
        int frame;
        float value;
    };
    struct Case {
        const char* name;
        uint32_t flags;
        EchoControls controls;
        float increment;
        std::vector<Tap> taps;
        float tolerance;
    };
    const Case cases[] = {
        {"one copy D late", fixedLength(100), {}, 0.0f, {{100, 1.0f}}, 0.0f},
        {"dry passes the input", fixedLength(100), {.dry = 1.0f, .wet = 0.0f}, 0.0f, {{0, 1.0f}}, 0.0f},
        // D = 100.25 lands between two frames, shared linearly.
        {"fractional length interpolates", fixedLength(100), {.d = 0.0025f}, 0.0f, {{100, 0.75f}, {101, 0.25f}},
         1e-5f},
        {"ring of 131,072 wraps", fixedLength(131073), {}, 0.0f, {{1, 1.0f}}, 0.0f},
        {"note-synced length", kNoteSynced, {}, 0.0078125f, {{128, 1.0f}}, 0.0f},
        // A damping control of 1 makes the low-pass transparent.
        {"feedback halves each echo", fixedLength(100), {.feedback = 0.5f, .damping = 1.0f}, 0.0f,
         {{100, 1.0f}, {200, 0.5f}, {300, 0.25f}}, kFedBack},
        {"damping coefficient is limited to 1", fixedLength(100), {.feedback = 0.5f, .damping = 1.5f}, 0.0f,
         {{100, 1.0f}, {200, 0.5f}, {300, 0.25f}}, kFedBack},
        // A closed low-pass (damping 0) feeds nothing back.
        {"closed low-pass feeds nothing back", fixedLength(100), {.feedback = 1.0f, .damping = 0.0f}, 0.0f,
         {{100, 1.0f}}, 0.0f},
        // The high-pass is v - lp, which is zero when lp follows v exactly.
        {"high-pass with damping 1 feeds nothing back", fixedLength(100) | kHighPass,
         {.feedback = 1.0f, .damping = 1.0f}, 0.0f, {{100, 1.0f}}, 0.0f},
        // With damping 0 the low-pass never moves, so the high-pass passes v.
        {"high-pass with damping 0 feeds everything back", fixedLength(100) | kHighPass,
         {.feedback = 0.5f, .damping = 0.0f}, 0.0f, {{100, 1.0f}, {200, 0.5f}, {300, 0.25f}}, kFedBack},
    };
    constexpr int kFrames = 352;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        voice_.increment = c.increment;
        Node* node = echo(c.flags, c.controls);
        const auto out = render(*node, kFrames, [](int n) { return Frame{n == 0 ? 1.0f : 0.0f, 0.0f}; });
        for (int n = 0; n < kFrames; ++n) {
            float expected = 0.0f;
            for (const Tap& t : c.taps) {
                if (t.frame == n) expected = t.value;
            }
            EXPECT_NEAR(out[n].left, expected, expected == 0.0f ? kSilence : c.tolerance) << "frame " << n;
            EXPECT_EQ(out[n].right, out[n].left) << "mono output, frame " << n;
        }
    }
}

// Stereo routing: each side's echoes by frame, with an impulse on the left
// input (and on the right where the case says so).
TEST_F(DelayTest, EchoStereoAndPingPong) {
    struct Echoes {
        int frame;
        float left;
        float right;
    };
    struct Case {
        const char* name;
        uint32_t flags;
        float dRight;
        bool rightImpulse;
        std::vector<Echoes> echoes;
    };
    const Case cases[] = {
        {"stereo keeps sides", fixedLength(100) | kStereo, 0.0f, false,
         {{100, 1.0f, 0.0f}, {200, 0.5f, 0.0f}, {300, 0.25f, 0.0f}}},
        {"ping-pong changes sides", fixedLength(100) | kStereo | kShortenOrPingPong, 0.0f, false,
         {{100, 0.0f, 1.0f}, {200, 0.5f, 0.0f}, {300, 0.0f, 0.25f}}},
        {"right length from the right value", fixedLength(100) | kStereo, 0.5f, true,
         {{100, 1.0f, 0.0f}, {150, 0.0f, 1.0f}, {200, 0.5f, 0.0f}, {300, 0.25f, 0.5f}}},
        // The left impulse goes into the right line (heard at 150), back into
        // the left line (250), then the right line; the right impulse goes
        // into the left line (100), the right line (250), the left line (350).
        {"ping-pong with unequal lengths", fixedLength(100) | kStereo | kShortenOrPingPong, 0.5f, true,
         {{100, 1.0f, 0.0f}, {150, 0.0f, 1.0f}, {250, 0.5f, 0.5f}, {350, 0.25f, 0.0f}}},
    };
    constexpr int kFrames = 352;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node* node = echo(c.flags, {.feedback = 0.5f, .damping = 1.0f, .dRight = c.dRight});
        const bool rightImpulse = c.rightImpulse;
        const auto out = render(*node, kFrames, [rightImpulse](int n) {
            return Frame{n == 0 ? 1.0f : 0.0f, n == 0 && rightImpulse ? 1.0f : 0.0f};
        });
        for (int n = 0; n < kFrames; ++n) {
            Frame expected{0.0f, 0.0f};
            for (const Echoes& e : c.echoes) {
                if (e.frame == n) expected = {e.left, e.right};
            }
            EXPECT_NEAR(out[n].left, expected.left, tolerance(expected.left)) << "frame " << n;
            EXPECT_NEAR(out[n].right, expected.right, tolerance(expected.right)) << "frame " << n;
        }
    }
}

// A stereo echo runs its two channels side by side; each channel must come
// out bit for bit as a one-channel echo given that channel's input and
// controls. Short lengths read cells written earlier in the same block.
TEST_F(DelayTest, EchoStereoChannelsMatchOneChannelEchoes) {
    struct Case {
        const char* name;
        uint32_t flags;
        float d;
        float dRight;
    };
    const Case cases[] = {
        {"low-pass feedback", fixedLength(37), 0.0f, 0.3f},
        {"high-pass feedback", fixedLength(37) | kHighPass, 0.25f, -0.4f},
        {"lengths shorter than a block", fixedLength(5), 0.3f, 0.77f},
        {"high-pass, lengths shorter than a block", fixedLength(3) | kHighPass, 0.5f, 1.2f},
    };
    constexpr int kFrames = 320;
    const auto signal = [](int n, int side) {
        return static_cast<float>(std::sin(0.37 * n + side)) * (n % 3 == side ? 1.0f : 0.1f);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EchoControls left{c.d, 0.8f, 0.7f, 0.5f, 0.75f};
        const EchoControls right{c.dRight, 0.6f, 0.45f, 0.9f, 0.3f};
        EchoControls rightAtLeftLength = right;
        rightAtLeftLength.d = c.d;
        Node* stereo = echo(source_, c.flags | kStereo, left, right);
        Node* leftOnly = echo(source_, c.flags, left, rightAtLeftLength);
        Node* rightSource = arena_.signal();
        Node* rightOnly = echo(rightSource, c.flags, right, right);
        for (int start = 0; start < kFrames; start += kBlockFrames) {
            for (int i = 0; i < kBlockFrames; ++i) {
                source_->out[i] = {signal(start + i, 0), signal(start + i, 1)};
                rightSource->out[i] = {signal(start + i, 1), 0.0f};
            }
            for (Node* node : {stereo, leftOnly, rightOnly}) renderBlock(*node, clock_);
            clock_ += kBlockFrames;
            for (int i = 0; i < kBlockFrames; ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(stereo->out[i].left), std::bit_cast<uint32_t>(leftOnly->out[i].left))
                    << "frame " << start + i;
                ASSERT_EQ(std::bit_cast<uint32_t>(stereo->out[i].right),
                          std::bit_cast<uint32_t>(rightOnly->out[i].left))
                    << "frame " << start + i;
            }
        }
    }
}

// Rounding down, the damping filter's state is rounded by its bits while it
// stays within the normal floats, and a block that leaves them is rendered
// again through the float conversion. Each case runs two echoes on one input,
// one with the bits' rounding and one without, in both rounding directions;
// their output, memory words and lines must agree bit for bit. The cases
// cover a state decaying among the float subnormals (where the bits would
// keep more precision than a subnormal has), infinities and NaN, and lengths
// that read cells of the block itself (shorter than a block, zero, or
// wrapping round the ring), which a second try could not render again.
TEST_F(DelayTest, EchoRoundedByBitsMatchesTheConversion) {
    struct Case {
        const char* name;
        uint32_t flags;
        float d;
        float feedback;
        Generator input;
        float damped = 0.0f;  // the damping filter's state to start from
        float damping = 0.8f;
    };
    const Generator music = [](int n) {
        return Frame{static_cast<float>(0.5 * std::sin(0.05 * n) + 0.3 * std::sin(1.3 * n)),
                     static_cast<float>(0.4 * std::sin(0.071 * n + 1.0))};
    };
    // A burst, then silence long enough for the damping filter to follow
    // the line down to the guard's tiny values.
    const Generator burst = [](int n) { return n < 48 ? Frame{1.0f, -0.75f} : Frame{0.0f, 0.0f}; };
    const Generator huge = [](int n) { return Frame{n % 5 == 0 ? 3e38f : -1e38f, 2e38f}; };
    const Generator sometimesNaN = [music](int n) { return n == 70 ? Frame{kNaN, kNaN} : music(n); };
    const Generator silence = [](int) { return Frame{0.0f, 0.0f}; };
    const Case cases[] = {
        {"low-pass feedback", fixedLength(100), 0.0f, 0.8f, music},
        {"high-pass feedback", fixedLength(100) | kHighPass, 0.13f, 0.8f, music},
        {"length shorter than a block", fixedLength(5), 0.3f, 0.9f, music},
        {"burst into silence", fixedLength(40), 0.0f, 0.95f, burst},
        {"high-pass, burst into silence", fixedLength(40) | kHighPass, 0.0f, 0.95f, burst},
        {"state among the subnormals", fixedLength(100), 0.0f, 0.5f, silence, 1e-38f, 0.3f},
        {"growing to infinity", fixedLength(20), 0.0f, 4.0f, huge},
        {"NaN", fixedLength(30), 0.0f, 0.5f, sometimesNaN},
        // From the subnormal state, so that the first block is tried twice.
        {"zero length", fixedLength(0), 0.0f, 0.7f, music, 1e-38f, 0.3f},
        {"length wrapping into the block", fixedLength(kDelayLineFrames - 3), 0.0f, 0.7f, music, 1e-38f, 0.3f},
    };
    constexpr int kFrames = 1600;
    for (const Case& c : cases) {
        for (const uint32_t mode : {0u, kStereo, kStereo | kShortenOrPingPong}) {
            for (const bool downward : {true, false}) {
                SCOPED_TRACE(::testing::Message() << c.name << ", mode bits " << mode
                                                  << (downward ? ", downward" : ", to nearest"));
                const EchoControls controls{.d = c.d, .feedback = c.feedback, .damping = c.damping, .dry = 0.5f,
                                            .wet = 0.75f, .dRight = c.d * 0.5f};
                Node* converted = echo(c.flags | mode, controls);
                Node* byBits = echo(c.flags | mode, controls);
                constexpr int kDampedWords = 6;  // left and right
                for (Node* node : {converted, byBits}) {
                    node->state.f[kDampedWords] = c.damped;
                    node->state.f[kDampedWords + 1] = c.damped;
                }
                for (int start = 0; start < kFrames; start += kBlockFrames) {
                    for (int i = 0; i < kBlockFrames; ++i) source_->out[i] = c.input(start + i);
                    std::optional<DownwardRounding> rounding;
                    if (downward) rounding.emplace();
                    allowEchoRoundingByBits(false);
                    converted->process(*converted, clock_);
                    allowEchoRoundingByBits(true);
                    byBits->process(*byBits, clock_);
                    rounding.reset();
                    clock_ += kBlockFrames;
                    for (int i = 0; i < kBlockFrames; ++i) {
                        ASSERT_EQ(std::bit_cast<uint64_t>(converted->out[i]), std::bit_cast<uint64_t>(byBits->out[i]))
                            << "frame " << start + i;
                    }
                    for (int w = 0; w < kStateWords; ++w)
                        ASSERT_EQ(converted->state.u[w], byBits->state.u[w]) << "block at " << start << " word " << w;
                }
                EXPECT_EQ(std::memcmp(converted->buffer, byBits->buffer, kDelayMemoryBytes), 0);
            }
        }
    }
}

// No control value, however wrong, may make a delay address memory outside
// its own: run each module on hostile lengths and check the canaries on
// both sides of the memory (a sanitizer build checks the reads as well).
TEST_F(DelayTest, HostileLengthsStayInsideTheMemory) {
    struct Case {
        const char* name;
        uint32_t flags;
        float d;
        float increment;
        bool noVoice;
    };
    const Case cases[] = {
        {"NaN modifier", fixedLength(100), kNaN, 0.0f, false},
        {"infinite modifier", fixedLength(100), kInf, 0.0f, false},
        {"minus infinite modifier", fixedLength(100), -kInf, 0.0f, false},
        {"huge modifier", fixedLength(100), 1e30f, 0.0f, false},
        {"huge negative modifier", fixedLength(100), -1e30f, 0.0f, false},
        {"negative length", fixedLength(100), -3.5f, 0.0f, false},
        {"longest fixed length", 0xFFFFFF00u, 1000.0f, 0.0f, false},
        {"zero length", fixedLength(0), 0.0f, 0.0f, false},
        {"note-synced zero increment", kNoteSynced, 0.0f, 0.0f, false},
        {"note-synced NaN increment", kNoteSynced, 0.0f, kNaN, false},
        {"note-synced negative increment", kNoteSynced, 0.0f, -0.01f, false},
        {"note-synced tiny increment", kNoteSynced, 0.0f, 1e-30f, false},
        {"note-synced without a voice", kNoteSynced, 0.0f, 0.0f, true},
    };
    constexpr int kFrames = 64;
    const Generator noise = [](int n) { return Frame{(n % 7) * 0.25f - 0.75f, (n % 5) * 0.5f - 1.0f}; };
    for (const Case& c : cases) {
        for (uint32_t mode : {0u, kStereo, kStereo | kShortenOrPingPong, kStereo | kShortenOrPingPong | kHighPass}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", mode bits " << mode);
            voice_.increment = c.increment;
            gEngine.currentVoice = c.noVoice ? nullptr : &voice_;
            const uint32_t flags = c.flags | mode;
            Node* delay = tunedDelay(flags, c.d, c.d);
            Node* feedback = echo(flags, {.d = c.d, .feedback = 0.9f, .damping = 1.0f, .dry = 1.0f, .dRight = c.d});
            for (Node* node : {delay, feedback}) {
                render(*node, kFrames, noise);  // in the node's own memory, for a sanitizer
                GuardedMemory memory(*node, kDelayMemoryBytes);
                render(*node, kFrames, noise);
                EXPECT_TRUE(memory.intact());
            }
        }
    }
}

}  // namespace
}  // namespace velmora
