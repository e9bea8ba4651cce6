// The ten-band octave equaliser used for tone shaping inside instruments: the
// band bank runs twice in series with the same gains, on both channels.
#include "modules/processors/graphic_eq.h"

#include <cstdint>

#include "engine/frame_pair.h"
#include "engine/numerics.h"
#include "modules/processors/control_countdown.h"

namespace velmora {

namespace {

enum : int {
    Countdown = 0,     // low byte only, as a signed byte
    CurrentSlot = 1,   // history slot of this frame, n
    PreviousSlot = 2,  // slot of the previous frame, m
    OldestSlot = 3,    // slot of the frame before that, k
    BandGain = 4,      // words 4..13: linear gains of bands 0..9
    InputGain = 14,
};

constexpr int kBands = 10;
constexpr int kInputsRead = 12;
constexpr int kFirstBandInput = 1;
constexpr int kInputGainInput = 11;

// 64/3 as the float one step below: 3/64 of control doubles the gain, and
// a control of 0.75 gives unity.
constexpr double kGainScale = 21.333332061767578;
constexpr double kUnityControl = 0.75;

// Memory: sections of three input then three output history slots, grouped
// left first pass, left second pass, right first pass, right second pass.
constexpr int kHistorySlots = 3;
constexpr int kSectionFloats = 2 * kHistorySlots;
constexpr int kPassFloats = kBands * kSectionFloats;
static_assert(4 * kPassFloats * sizeof(float) == kGraphicEqMemoryBytes);
constexpr int kChannelFloats = 2 * kPassFloats;

struct BandCoefficients {
    float c0;  // bandwidth: the closer to 1, the narrower
    float c1;  // (1 - c0) / 2
    float c2;  // (1 + c0) cos(2 pi centre / 44100)
};

// Centres 31, 62, 125, 250, 500, 1000, 2000, 4000, 8000 and 16000 Hz; each
// band peaks at exactly 1 on its centre.
constexpr BandCoefficients kBandTable[kBands] = {
    {0.99688178f, 0.0015591211f, 1.9968623f},  {0.99377322f, 0.0031133816f, 1.9936955f},
    {0.98748577f, 0.0062571215f, 1.9871706f},  {0.97512811f, 0.012435940f, 1.9738753f},
    {0.95087487f, 0.024562573f, 1.9459268f},   {0.90416306f, 0.047918458f, 1.8848691f},
    {0.81751376f, 0.091243133f, 1.7442229f},   {0.66840529f, 0.16579735f, 1.4047190f},
    {0.44858360f, 0.27570820f, 0.60517478f},   {0.24198119f, 0.37900940f, -0.80845088f},
};

inline double gainFromControl(double control) { return mathExp2((control - kUnityControl) * kGainScale); }

// Bands are computed two at a time: the same IEEE operations on two lanes,
// so each band gets exactly the bits it would get alone.
constexpr int kPairs = kBands / 2;
static_assert(kBands % 2 == 0);

struct PairCoefficients {
    FramePair c0, c1, c2;
};

inline PairCoefficients pairCoefficients(int pair) {
    const BandCoefficients& a = kBandTable[2 * pair];
    const BandCoefficients& b = kBandTable[2 * pair + 1];
    return {FramePair{static_cast<double>(a.c0), static_cast<double>(b.c0)},
            FramePair{static_cast<double>(a.c1), static_cast<double>(b.c1)},
            FramePair{static_cast<double>(a.c2), static_cast<double>(b.c2)}};
}

// One pass (ten band sections) of one channel, its three-slot histories held
// as pairs of bands for the block.
struct PassHistory {
    FramePair x[kHistorySlots][kPairs];
    FramePair y[kHistorySlots][kPairs];

    void load(const float* pass) {
        for (int b = 0; b < kBands; ++b) {
            const float* section = pass + b * kSectionFloats;
            for (int slot = 0; slot < kHistorySlots; ++slot) {
                x[slot][b / 2][b % 2] = section[slot];
                y[slot][b / 2][b % 2] = section[kHistorySlots + slot];
            }
        }
    }

    void store(float* pass) const {
        for (int b = 0; b < kBands; ++b) {
            float* section = pass + b * kSectionFloats;
            for (int slot = 0; slot < kHistorySlots; ++slot) {
                section[slot] = static_cast<float>(x[slot][b / 2][b % 2]);
                section[kHistorySlots + slot] = static_cast<float>(y[slot][b / 2][b % 2]);
            }
        }
    }

    // u enters slot n of every band's input history; returns the bands'
    // outputs at working precision, each also stored in its slot n.
    void run(double u, int n, int m, int k, FramePair* out) {
        const FramePair input = {u, u};
        const FramePair stored = roundToFloats(input);
        for (int j = 0; j < kPairs; ++j) {
            const PairCoefficients c = pairCoefficients(j);
            x[n][j] = stored;
            const FramePair yj = (c.c1 * (input - x[k][j]) + (c.c2 * y[m][j] - c.c0 * y[k][j])) + kDenormalGuard;
            y[n][j] = roundToFloats(yj);
            out[j] = yj;
        }
    }
};

// The slots always rotate through 0, 1, 2; a word outside that range (never
// written by this module) is folded back into it so no history is addressed
// outside the section.
inline int slotIndex(int32_t word) { return static_cast<int>(static_cast<uint32_t>(word) % kHistorySlots); }

}  // namespace

void initGraphicEq(Node& node) {
    node.state.i[CurrentSlot] = 2;
    node.state.i[PreviousSlot] = 1;
}

void processGraphicEq(Node& node, int32_t clock) {
    if (!beginBlock(node, clock)) return;
    for (int k = 0; k < kInputsRead; ++k) pull(node, k, clock);

    StateWords& s = node.state;
    if (controlsDue(s.u[Countdown])) {
        for (int band = 0; band < kBands; ++band) {
            s.f[BandGain + band] = static_cast<float>(gainFromControl(inputValue(node, kFirstBandInput + band)));
        }
        s.f[InputGain] = static_cast<float>(gainFromControl(inputValue(node, kInputGainInput)));
    }

    float gains[kBands];
    for (int band = 0; band < kBands; ++band) gains[band] = s.f[BandGain + band];
    const double inputGain = s.f[InputGain];
    int n = slotIndex(s.i[CurrentSlot]);
    int m = slotIndex(s.i[PreviousSlot]);
    int k = slotIndex(s.i[OldestSlot]);

    float* memory = static_cast<float*>(node.buffer);
    PassHistory history[2][2];  // [channel][pass]
    for (int channel = 0; channel < 2; ++channel) {
        for (int pass = 0; pass < 2; ++pass) history[channel][pass].load(memory + channel * kChannelFloats + pass * kPassFloats);
    }
    FramePair gainPairs[kPairs];
    for (int j = 0; j < kPairs; ++j) gainPairs[j] = FramePair{gains[2 * j], gains[2 * j + 1]};

    const Frame* in = inputFrames(node, 0);
    for (int i = 0; i < kBlockFrames; ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            const double x = static_cast<double>(channel == 0 ? in[i].left : in[i].right) * inputGain;
            FramePair bands[kPairs];
            history[channel][0].run(x, n, m, k, bands);
            // The bands are summed in order, one at a time.
            double sum = 0.0;
            for (int j = 0; j < kPairs; ++j) {
                const FramePair weighted = gainPairs[j] * bands[j];
                sum = sum + weighted[0];
                sum = sum + weighted[1];
            }
            // The second pass adds its bands to its own input.
            history[channel][1].run(sum, n, m, k, bands);
            double total = sum;
            for (int j = 0; j < kPairs; ++j) {
                const FramePair weighted = gainPairs[j] * bands[j];
                total = total + weighted[0];
                total = total + weighted[1];
            }
            (channel == 0 ? node.out[i].left : node.out[i].right) = static_cast<float>(total);
        }
        // The current slot becomes the previous one; the oldest is reused.
        n = n == kHistorySlots - 1 ? 0 : n + 1;
        m = m == kHistorySlots - 1 ? 0 : m + 1;
        k = k == kHistorySlots - 1 ? 0 : k + 1;
    }
    for (int channel = 0; channel < 2; ++channel) {
        for (int pass = 0; pass < 2; ++pass) history[channel][pass].store(memory + channel * kChannelFloats + pass * kPassFloats);
    }
    s.i[CurrentSlot] = n;
    s.i[PreviousSlot] = m;
    s.i[OldestSlot] = k;
}

}  // namespace velmora
