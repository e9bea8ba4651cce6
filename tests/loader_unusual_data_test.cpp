// Binary patches and songs that are unusual but safe: the loaders take them,
// and each renders as its modules define. (What the loaders must refuse is in
// patch_validation_test.cpp and loader_bad_data_test.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/patch_builder.h"
#include "modules/processors/biquad.h"
#include "modules/processors/routing.h"
#include "modules/sources/lfo.h"
#include "modules/sources/noise.h"
#include "player/render.h"
#include "sequencer/song_builder.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;
constexpr uint32_t kBlocks = 200;

// One note on channel 0 at the start, to wake its gate.
std::vector<uint8_t> oneNoteSong() {
    std::vector<uint8_t> song;
    std::string error;
    EXPECT_TRUE(encodeSong({{0, 0, NoteOn, 60, 100}}, samplesPerTickFor(128, 480), song, error)) << error;
    return song;
}

// A shared chain added to channel 0's voices before its gate: `make` builds
// it from the builder and returns its last node.
Patch chainPatch(const std::function<Ref(PatchBuilder&)>& make, float tempo = 128.0f) {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    // The chain is built first, as an argument, then summed with channel 0's manager; that sum
    // replaces the gate's input, so whatever the chain outputs reaches the gate on top of the
    // manager's own signal.
    b.setInput(layout.gates[0], GateInSignal, b.wire(ModuleType::Add, {{OperandInA, make(b)}, {OperandInB, layout.managers[0]}}));
    // Tempo is passed only at build time, so two chainPatch calls that differ only in tempo give
    // patches that differ only there; the tempo rows below rely on this.
    return b.build(tempo);
}

Ref noise(PatchBuilder& b) {
    // Colour zero selects plain white noise, scaled here by 0.5; each call wires a new Noise node,
    // so every Biquad gets its own source.
    return b.wire(ModuleType::Noise, {{NoiseInColour, b.zero()}, {NoiseInAmplitude, b.constant(0.5f)}});
}

Ref biquad(PatchBuilder& b, Ref flags) {
    // Frequency 0.3 and Q zero stay the same in every Biquad row, so only the flags input differs
    // from the low-pass reference.
    return b.wire(ModuleType::Biquad,
                  {{BiquadInSignal, noise(b)}, {BiquadInFlags, flags}, {BiquadInFrequency, b.constant(0.3f)}, {BiquadInQ, b.zero()}});
}

// An Lfo that follows the tempo: about eight cycles a beat, a sine of
// amplitude 1 without wander.
Ref syncLfo(PatchBuilder& b) {
    // One zero node is shared by the offset and both wander inputs.
    const Ref z = b.zero();
    return b.wire(ModuleType::Lfo, {{LfoInFlags, b.flags(LfoTempoSync)},
                                   {LfoInRate, b.constant(0.28125f)},
                                   {LfoInShape, b.constant(0.5f)},
                                   {LfoInOffset, z},
                                   {LfoInAmplitude, b.constant(1.0f)},
                                   {LfoInRateWander, z},
                                   {LfoInAmpWander, z}});
}

int32_t firstWordOf(const Patch& patch, ModuleType type) {
    // Each node takes a descriptor word followed by one word per input, so the walk steps 1 +
    // inputs words at a time. It stops at monoConstStart and returns the first matching
    // descriptor's index, or -1. That index is also used directly as the node index in
    // gEngine.nodes.
    for (int32_t w = 0; w < patch.monoConstStart; w += 1 + static_cast<int32_t>(descriptorInputs(patch.words[static_cast<size_t>(w)])))
        if (descriptorType(patch.words[static_cast<size_t>(w)]) == static_cast<uint32_t>(type)) return w;
    return -1;
}

// The rendered samples, and the output blocks of one node of the patch.
struct Rendering {
    std::vector<int16_t> samples;
    std::vector<Frame> node;
};

Rendering render(const PieceData& piece, ModuleType watched) {
    Rendering r;
    Player player;
    std::string error;
    EXPECT_TRUE(startPlayer(player, piece, error)) << error;
    // If the player fails to start, the Rendering comes back empty. The checks then fail on the
    // node count instead of reading missing data.
    if (!error.empty()) return r;
    const int32_t w = firstWordOf(player.patch, watched);
    // Each frame takes two int16 samples, so each block fills 2 * kBlockFrames of them.
    r.samples.resize(2 * kBlockFrames * kBlocks);
    for (uint32_t block = 0; block < kBlocks; ++block) {
        // Blocks are rendered one at a time so the watched node's out buffer can be copied before
        // the next block overwrites it.
        renderBlocks(player, r.samples.data() + 2 * kBlockFrames * block, 1, nullptr);
        // If the type was not found, or its node was never created, node stays empty while samples
        // still fill.
        if (w >= 0 && gEngine.nodes[w] != nullptr)
            r.node.insert(r.node.end(), gEngine.nodes[w]->out, gEngine.nodes[w]->out + kBlockFrames);
    }
    return r;
}

PieceData piece(const Patch& patch, std::vector<uint8_t> song = oneNoteSong()) {
    return {std::move(song), serializePatch(patch), {0, 0, 0, 0}};
}

bool anySound(const std::vector<int16_t>& samples) {
    // Samples of 0 and -1 both count as silence, so only other values show sound.
    for (int16_t s : samples)
        if (s != 0 && s != -1) return true;
    return false;
}

// Each row is a piece the loaders used to refuse; it must load (with the
// warning it names, if any), render, and do what its row says.
TEST(UnusualData, LoadsAndRendersAsTheModulesDefine) {
    const Patch lowPass = chainPatch([](PatchBuilder& b) { return biquad(b, b.flags(LowPass | kBiquadExponentialScale)); });
    const Rendering reference = render(piece(lowPass), ModuleType::Biquad);
    // The reference must make sound, or every sameAsLowPass row would pass by comparing silence
    // with silence.
    ASSERT_TRUE(anySound(reference.samples));
    const Rendering lfoReference = render(piece(chainPatch(syncLfo)), ModuleType::Lfo);
    ASSERT_EQ(lfoReference.node.size(), kBlocks * kBlockFrames);
    // A moving reference Lfo keeps the negative-tempo row from passing on a constant, which equals
    // its own negation only at zero.
    ASSERT_NE(lfoReference.node.front().left, lfoReference.node.back().left) << "the Lfo must move";

    auto withTempo = [](float tempo) { return chainPatch(syncLfo, tempo); };
    // The comparison is exact over the whole sample vector, including its length.
    auto sameAsLowPass = [&](const Rendering& r) { EXPECT_TRUE(r.samples == reference.samples); };
    auto fullScale = [](const Rendering& r) {
        // The Lfo's increment is not a number, nor then its phase and value;
        // the output counts a NaN as full scale.
        ASSERT_FALSE(r.node.empty());
        for (const Frame& f : r.node) ASSERT_TRUE(std::isnan(f.left));
        for (int16_t s : r.samples) ASSERT_EQ(s, 32767);
    };
    struct Row {
        const char* name;
        std::function<PieceData()> make;
        ModuleType watched;
        std::function<void(const Rendering&)> check;
        // An empty string means the row expects no warning at all.
        const char* warning = "";
    };
    const std::vector<Row> rows = {
        {"descriptor bit 7 on every node: read by nothing",
         [&] {
             Patch p = lowPass;
             // This walks the descriptors the same way firstWordOf does and sets the ignored bit
             // on each of them; the render must still match the reference bit for bit.
             for (int32_t w = 0; w < p.monoConstStart; w += 1 + static_cast<int32_t>(descriptorInputs(p.words[static_cast<size_t>(w)])))
                 p.words[static_cast<size_t>(w)] |= kDescriptorIgnoredBit;
             return piece(p);
         },
         ModuleType::Biquad, sameAsLowPass},
        {"Biquad kind 6 on a fresh node: b coefficients still zero, only the guard values",
         [] { return piece(chainPatch([](PatchBuilder& b) { return biquad(b, b.flags(6)); })); }, ModuleType::Biquad,
         [](const Rendering& r) {
             ASSERT_EQ(r.node.size(), kBlocks * kBlockFrames);
             // The threshold is 1e-18, so only tiny guard values pass. A real filter response to
             // noise at amplitude 0.5 would be far larger.
             for (const Frame& f : r.node) ASSERT_LT(std::fabs(f.left), 1e-18f) << f.left;
         }},
        {"Biquad kind 15, stereo and four stages: the same",
         [] { return piece(chainPatch([](PatchBuilder& b) { return biquad(b, b.flags(0x38F)); })); }, ModuleType::Biquad,
         [](const Rendering& r) {
             ASSERT_EQ(r.node.size(), kBlocks * kBlockFrames);
             // With the stereo flag set, the right channel is held to the same bound as the left.
             for (const Frame& f : r.node) ASSERT_TRUE(std::fabs(f.left) < 1e-18f && std::fabs(f.right) < 1e-18f);
         }},
        {"Biquad flags from a node: the same filter as from a constant",
         [] {
             return piece(chainPatch([](PatchBuilder& b) {
                 // Adding zero to the flags turns them into a value computed at run time rather
                 // than a constant input, yet the rendering must equal the constant-flag
                 // reference.
                 return biquad(b, b.wire(ModuleType::Add, {{OperandInA, b.flags(LowPass | kBiquadExponentialScale)}, {OperandInB, b.zero()}}));
             }));
         },
         ModuleType::Biquad, sameAsLowPass},
        {"tempo 0: a synced Lfo holds its phase",
         [&] { return piece(withTempo(0.0f)); }, ModuleType::Lfo,
         [](const Rendering& r) {
             ASSERT_FALSE(r.node.empty());
             // Every frame of every block must equal the very first one.
             for (const Frame& f : r.node) ASSERT_EQ(f.left, r.node.front().left);
         }},
        {"negative tempo: a synced Lfo runs backwards",
         [&] { return piece(withTempo(-128.0f)); }, ModuleType::Lfo,
         [&](const Rendering& r) {
             ASSERT_EQ(r.node.size(), lfoReference.node.size());
             for (size_t i = 0; i < r.node.size(); ++i)
                 ASSERT_NEAR(r.node[i].left, -lfoReference.node[i].left, 1e-3) << i;
         }},
        {"NaN tempo", [&] { return piece(withTempo(std::numeric_limits<float>::quiet_NaN())); }, ModuleType::Lfo, fullScale},
        {"infinite tempo", [&] { return piece(withTempo(std::numeric_limits<float>::infinity())); }, ModuleType::Lfo,
         fullScale},
        {"minus infinite tempo", [&] { return piece(withTempo(-std::numeric_limits<float>::infinity())); },
         ModuleType::Lfo, fullScale},
        {"bytes after the patch's last word",
         [&] {
             PieceData d = piece(lowPass);
             // The three trailing bytes must produce exactly one warning that names the count 3,
             // and no change in the sound.
             d.patch.insert(d.patch.end(), {1, 2, 3});
             return d;
         },
         ModuleType::Biquad, sameAsLowPass, "patch.bin: 3 bytes after the last word are ignored"},
        {"bytes after the song's last stream",
         [&] {
             PieceData d = piece(lowPass);
             // The same holds for the song: five extra bytes produce one warning that counts 5.
             d.song.insert(d.song.end(), {0, 0, 0, 0, 9});
             return d;
         },
         ModuleType::Biquad, sameAsLowPass, "song.bin: 5 bytes after the last stream are ignored"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PieceData data = row.make();
        // The two names are the file names the warnings carry, as the expected texts in the rows
        // show.
        const std::vector<std::string> warnings = ignoredBytes(data, "song.bin", "patch.bin");
        // Comparing the first character to the terminator tests for the empty default warning.
        if (*row.warning == '\0') {
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_EQ(warnings, std::vector<std::string>{row.warning});
        }
        // render starts a new Player for each row, so rows do not share player state.
        row.check(render(data, row.watched));
    }
}

}  // namespace
}  // namespace velmora
