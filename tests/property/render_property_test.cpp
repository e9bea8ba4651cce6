// Property: any patch that validatePatch accepts, with any song, renders
// without a crash, a hang or a read or write outside memory (the sanitizer
// builds run this too). Pieces are generated from a fixed seed: random module
// choices with their exact input counts, flags drawn from each module's own
// flag vocabulary (within the validator's rules), constants from ordinary to
// extreme values (huge, infinite, NaN), per-voice templates with cycles, a
// shared effect chain after the mixer, random notes and controllers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/patch_builder.h"
#include "modules/processors/biquad.h"
#include "modules/processors/delays.h"
#include "modules/processors/routing.h"
#include "modules/sources/envelope.h"
#include "modules/sources/oscillator.h"
#include "player/render.h"
#include "player/sample_bank.h"
#include "player/startup.h"
#include "sequencer/song_builder.h"
#include "tools/module_vocabulary.h"
#include "voices/voice_modules.h"

#ifndef VELMORA_PROPERTY_CASES
#define VELMORA_PROPERTY_CASES 300
#endif

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

// Cases are split over a few test instances so ctest can run them side by side.
constexpr int kShards = 4;
constexpr int kCasesPerShard = (VELMORA_PROPERTY_CASES + kShards - 1) / kShards;
constexpr uint32_t kBaseSeed = 0x5EED0001;
// About two seconds of output per piece.
constexpr uint32_t kBlocks = 2 * 44100 / 16;
// A song spans about as long: at 128 bpm and 480 ticks per beat a tick is
// 43 frames, so 2048 ticks are two seconds.
constexpr uint32_t kSongTicks = 2048;
// Longest delay line a generated patch asks for, in samples (two seconds):
// enough to wrap many times within a render without giant allocations.
constexpr uint32_t kMaxDelayLength = 88200;
constexpr int kMaxTemplateNodes = 16;

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    PieceData piece() {
        ChannelLayout layout;
        PatchBuilder& b = layout.builder;
        // Shared modulators any template or the effect chain may read.
        std::vector<Ref> shared;
        const int modulators = uniform(0, 4);
        for (int i = 0; i < modulators; ++i) shared.push_back(sharedNode(b, shared, pick(kModulatorTypes)));

        const int channels = uniform(1, 4);
        std::vector<int> used;
        for (int i = 0; i < channels; ++i) {
            const int channel = uniform(0, kChannels - 1);
            used.push_back(channel);
            const int zones = uniform(1, 3);
            for (int z = 0; z < zones; ++z) {
                const int low = uniform(0, 127);
                layout.setZone(channel, z, voiceTemplate(b, shared), low, uniform(low, 127));
            }
            if (chance(0.3)) layout.setGlide(channel, value());
            if (chance(0.3)) layout.setPitch(channel, value());
        }
        // A shared effect chain between the mixer and the root.
        Ref chain = layout.mixer;
        const int effects = uniform(0, 3);
        for (int i = 0; i < effects; ++i) chain = sharedNode(b, shared, pick(kChainTypes), chain);
        if (chain.index != layout.mixer.index) b.setInput(layout.root, OperandInA, chain);

        PieceData piece;
        piece.patch = serializePatch(b.build(static_cast<float>(uniform(40, 240))));
        piece.song = song(used);
        piece.samples = samples();
        return piece;
    }

    // Per-voice nodes, each reading earlier ones, shared modulators or
    // constants; now and then an input closes a cycle back to a later node.
    Ref voiceTemplate(PatchBuilder& b, const std::vector<Ref>& shared) {
        std::vector<Ref> nodes;
        std::vector<ModuleType> types;
        const int count = uniform(1, kMaxTemplateNodes);
        for (int i = 0; i < count; ++i) {
            std::vector<Ref> pool = nodes;
            pool.insert(pool.end(), shared.begin(), shared.end());
            types.push_back(pick(kVoiceTypes));
            nodes.push_back(node(b, types.back(), pool, false));
        }
        if (nodes.size() > 1 && chance(0.3)) {
            // An early node's signal input rewired to the last node: a cycle.
            const size_t early = static_cast<size_t>(uniform(0, static_cast<int>(nodes.size()) - 2));
            const tool::ModuleInfo* info = tool::moduleInfo(static_cast<uint32_t>(types[early]));
            std::vector<int> signalInputs;
            for (size_t k = 0; k < info->inputs.size(); ++k)
                if (!info->inputs[k].isFlags) signalInputs.push_back(static_cast<int>(k));
            if (!signalInputs.empty()) {
                const int k = signalInputs[static_cast<size_t>(uniform(0, static_cast<int>(signalInputs.size()) - 1))];
                b.setInput(nodes[early], k, nodes.back());
            }
        }
        std::vector<Ref> pool = nodes;
        pool.insert(pool.end(), shared.begin(), shared.end());
        const Ref signal = nodes[static_cast<size_t>(uniform(0, static_cast<int>(nodes.size()) - 1))];
        Ref envelope;
        if (chance(0.8)) {
            std::vector<std::pair<int, Ref>> inputs;
            for (int k = EnvInDelay; k <= EnvInRelease; ++k) inputs.push_back({k, chance(0.2) ? pick(pool) : b.constant(unit())});
            inputs.push_back({EnvInSignal, chance(0.5) ? pick(pool) : b.constant(1.0f)});
            inputs.push_back({EnvInFlags, b.flags(flagsFor(ModuleType::Envelope, false))});
            envelope = b.wire(ModuleType::Envelope, inputs, false);
        } else {
            envelope = pick(pool);
        }
        return b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, signal}, {VoiceAmpInEnvelope, envelope}}, false);
    }

private:
    static constexpr ModuleType kVoiceTypes[] = {
        ModuleType::Mul,        ModuleType::Mixer,     ModuleType::VoiceAmp,   ModuleType::Envelope,
        ModuleType::Lfo,        ModuleType::Noise,     ModuleType::Oscillator, ModuleType::Waveguide,
        ModuleType::Shaper,     ModuleType::Biquad,    ModuleType::GraphicEq,  ModuleType::TunedDelay,
        ModuleType::Echo,       ModuleType::Reverb,    ModuleType::Compressor, ModuleType::DcBlocker,
        ModuleType::Controller, ModuleType::KeyTrack,  ModuleType::VelocityTrack, ModuleType::Crossfade,
        ModuleType::Add,        ModuleType::MulAlt,    ModuleType::Clip,       ModuleType::Pan,
        ModuleType::VoiceRandom, ModuleType::Sampler,
    };
    static constexpr ModuleType kModulatorTypes[] = {ModuleType::Lfo, ModuleType::Noise, ModuleType::Oscillator,
                                                     ModuleType::Controller, ModuleType::VoiceRandom};
    // Modules whose input 0 is a signal, to chain after the mixer.
    static constexpr ModuleType kChainTypes[] = {
        ModuleType::Shaper, ModuleType::Biquad,    ModuleType::GraphicEq, ModuleType::TunedDelay, ModuleType::Echo,
        ModuleType::Reverb, ModuleType::Compressor, ModuleType::DcBlocker, ModuleType::Crossfade,  ModuleType::Clip,
        ModuleType::Pan,    ModuleType::Mul,       ModuleType::Add,
    };

    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
    float unit() { return static_cast<float>(std::uniform_real_distribution<double>(0.0, 1.0)(rng_)); }
    template <typename T, size_t N>
    T pick(const T (&items)[N]) {
        return items[static_cast<size_t>(uniform(0, static_cast<int>(N) - 1))];
    }
    Ref pick(const std::vector<Ref>& items) { return items[static_cast<size_t>(uniform(0, static_cast<int>(items.size()) - 1))]; }

    // Mostly ordinary control values; sometimes the extremes a module must
    // survive without leaving its memory.
    float value() {
        static constexpr float kExtremes[] = {0.0f, -0.0f, 1e6f, -1e6f, 3e38f, -3e38f, 1e-40f,
                                              std::numeric_limits<float>::infinity(),
                                              -std::numeric_limits<float>::infinity(),
                                              std::numeric_limits<float>::quiet_NaN()};
        if (chance(0.05)) return pick(kExtremes);
        switch (uniform(0, 3)) {
            case 0: return unit();
            case 1: return 2.0f * unit() - 1.0f;
            case 2: return static_cast<float>(uniform(-48, 48));
            default: return 8.0f * unit();
        }
    }

    // Flag bits from the module's own names and parameters, kept inside
    // what validatePatch accepts for a shared or a per-voice node.
    uint32_t flagsFor(ModuleType type, bool shared) {
        if (type == ModuleType::Controller) return static_cast<uint32_t>(uniform(0, kControllerIndexLimit - 1));
        const tool::ModuleInfo* info = tool::moduleInfo(static_cast<uint32_t>(type));
        uint32_t bits = 0;
        uint32_t fields = 0;
        for (const tool::FlagName& f : info->flagNames) {
            if (f.mask == f.value) {
                if (chance(0.5)) bits |= f.value;
            } else if (!(fields & f.mask)) {
                // One of the names of this field (or the field left zero).
                std::vector<uint32_t> values{0};
                for (const tool::FlagName& g : info->flagNames)
                    if (g.mask == f.mask) values.push_back(g.value);
                bits |= values[static_cast<size_t>(uniform(0, static_cast<int>(values.size()) - 1))];
                fields |= f.mask;
            }
        }
        for (const tool::FlagParameter& p : info->flagParameters) {
            uint32_t field = 0;
            if (p.name == "stages") field = static_cast<uint32_t>(uniform(0, static_cast<int>(kBiquadMaxExtraStages)));
            else if (p.name == "length") field = static_cast<uint32_t>(uniform(1, kMaxDelayLength));
            else field = static_cast<uint32_t>(uniform(0, static_cast<int>((1u << p.width) - 1)));
            bits |= field << p.shift;
        }
        if (shared && type == ModuleType::Oscillator) bits |= OscFixedFrequency;
        if (shared && (type == ModuleType::TunedDelay || type == ModuleType::Echo) &&
            (bits & kDelayLengthKindMask) == kDelayNoteSynced)
            bits &= ~kDelayLengthKindMask;
        return bits;
    }

    Ref node(PatchBuilder& b, ModuleType type, const std::vector<Ref>& pool, bool shared, const Ref* first = nullptr) {
        const tool::ModuleInfo* info = tool::moduleInfo(static_cast<uint32_t>(type));
        std::vector<Ref> inputs;
        for (size_t k = 0; k < info->inputs.size(); ++k) {
            if (info->inputs[k].isFlags) inputs.push_back(b.flags(flagsFor(type, shared)));
            else if (k == 0 && first != nullptr) inputs.push_back(*first);
            else if (!pool.empty() && chance(0.5)) inputs.push_back(pick(pool));
            else if (chance(0.1)) inputs.push_back(b.stereo(value(), value()));
            else inputs.push_back(b.constant(value()));
        }
        return b.node(type, inputs, shared);
    }

    Ref sharedNode(PatchBuilder& b, std::vector<Ref>& shared, ModuleType type) {
        return node(b, type, shared, true);
    }
    Ref sharedNode(PatchBuilder& b, std::vector<Ref>& shared, ModuleType type, Ref signal) {
        return node(b, type, shared, true, &signal);
    }

    std::vector<uint8_t> song(const std::vector<int>& channels) {
        std::vector<TickEvent> events;
        const int notes = uniform(1, 24);
        for (int i = 0; i < notes; ++i) {
            const int channel = chance(0.9) ? channels[static_cast<size_t>(uniform(0, static_cast<int>(channels.size()) - 1))]
                                            : uniform(0, kChannels - 1);
            const uint32_t on = static_cast<uint32_t>(uniform(0, kSongTicks));
            const int key = uniform(0, 127);
            events.push_back({on, channel, NoteOn, key, uniform(1, 127)});
            if (chance(0.8)) events.push_back({on + static_cast<uint32_t>(uniform(0, 600)), channel, NoteOff, key, 0});
        }
        const int controls = uniform(0, 12);
        for (int i = 0; i < controls; ++i)
            events.push_back({static_cast<uint32_t>(uniform(0, kSongTicks)), uniform(0, kChannels - 1), ControlChange,
                              uniform(0, kControllersPerChannel - 1), uniform(0, 127)});
        std::vector<uint8_t> blob;
        std::string error;
        EXPECT_TRUE(encodeSong(events, samplesPerTickFor(128.0, 480.0), blob, error)) << error;
        return blob;
    }

    // A few records of random GSM bytes (any 65 bytes decode) at common rates.
    std::vector<uint8_t> samples() {
        static constexpr uint16_t kRates[] = {4000, 8000, 11025, 22050, 44100};
        std::vector<SampleRecord> records(static_cast<size_t>(uniform(0, 3)));
        for (SampleRecord& r : records) {
            r.rate = pick(kRates);
            r.averageBytesPerSecond = static_cast<uint16_t>(r.rate / 5);
            r.gsmData.resize(static_cast<size_t>(uniform(1, 8)) * kGsm610BlockBytes);
            for (uint8_t& byte : r.gsmData) byte = static_cast<uint8_t>(uniform(0, 255));
        }
        return encodeSampleRecords(records);
    }

    std::mt19937 rng_;
};

std::vector<int16_t> render(const PieceData& piece) {
    Player player;
    std::string error;
    EXPECT_TRUE(startPlayer(player, piece, error)) << error;
    std::vector<int16_t> out(2 * 16 * static_cast<size_t>(kBlocks));
    if (error.empty()) renderBlocks(player, out.data(), kBlocks, nullptr);
    return out;
}

class RandomPieces : public ::testing::TestWithParam<int> {};

TEST_P(RandomPieces, ValidPatchesAndSongsRenderTwoSecondsSafely) {
    int audible = 0;
    for (int i = 0; i < kCasesPerShard; ++i) {
        const uint32_t seed = kBaseSeed + static_cast<uint32_t>(GetParam() * kCasesPerShard + i);
        SCOPED_TRACE("piece seed " + std::to_string(seed));
        Generator generator(seed);
        const PieceData piece = generator.piece();
        Patch patch;
        std::string error;
        ASSERT_TRUE(parsePatch(piece.patch.data(), piece.patch.size(), patch, error)) << error;
        const std::vector<int16_t> first = render(piece);
        for (int16_t sample : first)
            if (sample != 0) {
                ++audible;
                break;
            }
        // Now and then: a fresh engine renders the same piece to the same bits.
        if (i % 16 == 0) {
            EXPECT_EQ(render(piece), first);
        }
        if (HasFatalFailure()) return;
    }
    // The generator must make pieces that sound, or nothing is exercised.
    std::printf("%d of %d pieces are audible\n", audible, kCasesPerShard);
    EXPECT_GT(audible, kCasesPerShard / 4);
    shutdownEngine();
    clearSampleBank();
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomPieces, ::testing::Range(0, kShards));

}  // namespace
}  // namespace velmora
