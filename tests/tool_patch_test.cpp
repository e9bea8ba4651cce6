// The patch language: its words against the module table, the fixed word
// layout, the round trip text -> binary -> text -> binary, the dump, and the
// errors that name their line (the validator's among them). The validator's
// own cases are in patch_validation_test.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "engine/patch_builder.h"
#include "modules/processors/biquad.h"
#include "modules/processors/routing.h"
#include "tools/module_vocabulary.h"
#include "tools/patch_dump.h"
#include "tools/patch_text.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

// The patch language's words and the engine's module table describe the same
// modules: every type a descriptor may name has its word, under the table's
// name and with the table's number of inputs (a VoiceManager's inputs are
// written by channel blocks instead), and no other type has one.
TEST(ModuleVocabulary, AgreesWithTheModuleTable) {
    // Each module's words are placed by the input numbers of its header; a
    // gap, a repeat or a count that differs from the table stops the
    // vocabulary from being built, with the module and the input named.
    try {
        tool::allModules();
    } catch (const std::logic_error& e) {
        FAIL() << e.what();
    }
    for (uint32_t type = 0; type < kModuleSlots; ++type) {
        const ModuleEntry& entry = kModuleTable[type];
        const tool::ModuleInfo* info = tool::moduleInfo(type);
        if (entry.inputCount == kNoDescriptor) {
            EXPECT_EQ(info, nullptr) << "type " << type;
            continue;
        }
        ASSERT_NE(info, nullptr) << entry.name;
        EXPECT_EQ(info->name, entry.name);
        if (type == static_cast<uint32_t>(ModuleType::VoiceManager)) {
            EXPECT_TRUE(info->inputs.empty());
            continue;
        }
        EXPECT_EQ(static_cast<int>(info->inputs.size()), entry.inputCount) << entry.name;
    }
}

// The guard that places a module's words by input number names the module
// and the input that break it.
TEST(ModuleVocabulary, InputNumbersMustCoverTheInputsOnce) {
    const tool::InputInfo a{"a"}, b{"b"}, c{"c"};
    struct Case {
        const char* what;
        int inputCount;
        std::vector<std::pair<int, tool::InputInfo>> numbered;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {"in order", 3, {{0, a}, {1, b}, {2, c}}, ""},
        {"out of order", 3, {{2, c}, {0, a}, {1, b}}, ""},
        {"a repeat", 3, {{0, a}, {1, b}, {1, c}}, "Mod: input 'c' has number 1, which 'b' has already"},
        {"a gap", 3, {{0, a}, {1, b}, {3, c}}, "Mod: input 'c' has number 3, outside 0..2"},
        {"a negative number", 3, {{-1, a}, {1, b}, {2, c}}, "Mod: input 'a' has number -1, outside 0..2"},
        {"one too few", 3, {{0, a}, {1, b}}, "Mod: the vocabulary names 2 inputs, the module table has 3"},
        {"one too many", 2, {{0, a}, {1, b}, {2, c}}, "Mod: the vocabulary names 3 inputs, the module table has 2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string message;
        std::vector<tool::InputInfo> inputs;
        try {
            inputs = tool::inputsByNumber("Mod", k.inputCount, k.numbered);
        } catch (const std::logic_error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, k.message);
        if (message.empty()) {
            ASSERT_EQ(inputs.size(), 3u);
            EXPECT_EQ(inputs[0].name, "a");
            EXPECT_EQ(inputs[1].name, "b");
            EXPECT_EQ(inputs[2].name, "c");
        }
    }
}

// A small complete patch: a shared filter chain with a feedback loop on
// channel 2, two templates with local names, a shared Lfo read only from a
// template, a stereo constant, a Controller, and one node nothing reads.
constexpr const char* kPatch = R"(
tempo 120
root = Mul(bus, 1.0)
bus = Mixer(gates, 0.5*16)
lfo = Lfo(sync|stereo, rate=0.25, phase=[0.0, 0.5])
ctl = Controller(cc(2, 7), -1.0)

template pluck {
  osc = Oscillator(saw|stereo, width=0.5, amp=lfo)
  env = Envelope(attack=0.01, decay=0.2, sustain=0.0, hold=0.0, release=0.1, signal=osc)
  root = VoiceAmp(env, env)
}
template pad {
  osc = Oscillator(pulse, coarse=0.09375, width=pluck.osc)   # reads the other template's oscillator
  vel = VelocityTrack()
  env = Envelope(attack=0.5, decay=0.5, sustain=vel, hold=1, release=1, signal=osc, flags=expdecay|exprelease)
  root = VoiceAmp(env, env)
}

feedback = Add(voices(2), back)       # a loop: feedback -> filter -> back -> feedback
filter = Biquad(feedback, bandpass|stereo|stages(3), freq=0.3, q=ctl)
back = Mul27(filter, -0.8515625)
unused = Add(0.25, 0.25)

channel 1 {
  zone 0..59 pad
  zone 60..127 pluck
  glide 0.1875
}
channel 2 {
  zone 0..127 pluck
  input filter
  gain 0.75
}
)";

Patch compile(const std::string& text) {
    Patch patch;
    std::string error;
    EXPECT_TRUE(tool::compilePatchText(text, "test.patch", patch, error)) << error;
    return patch;
}

uint32_t bitsAt(const Patch& p, int32_t w) {
    return p.words[static_cast<size_t>(w)] | (static_cast<uint32_t>(p.words[static_cast<size_t>(w) + 1]) << 16);
}

TEST(PatchText, LaysOutTheFixedWordsAndConstants) {
    const Patch p = compile(kPatch);
    EXPECT_EQ(p.tempo, 120.0f);
    // Root: shared Mul with two inputs; its input 0 is the first node after
    // the fixed layout (bus), input 1 the constant 1.0.
    EXPECT_EQ(p.words[0], 0x8200);
    EXPECT_EQ(p.words[1], 355);
    // Constants come in the order input words first name them, zero first:
    // the root's 1.0 is the second mono constant.
    EXPECT_EQ(bitsAt(p, p.monoConstStart), 0u);
    EXPECT_EQ(p.words[2], p.monoConstStart + 2);
    EXPECT_EQ(bitsAt(p, p.monoConstStart + 2), std::bit_cast<uint32_t>(1.0f));
    for (int ch = 0; ch < kChannels; ++ch) {
        const int32_t gate = 3 + 3 * ch, vm = 51 + 19 * ch;
        EXPECT_EQ(p.words[static_cast<size_t>(gate)], 0x8201) << ch;
        EXPECT_EQ(p.words[static_cast<size_t>(vm)], 0x9202) << ch;
        // Gate input 0 is the channel's VoiceManager unless an effect chain
        // is given; channel 2 ends in its filter.
        if (ch != 2) {
            EXPECT_EQ(p.words[static_cast<size_t>(gate + 1)], vm) << ch;
        }
    }
    // Default gains share the 1.0 constant; channel 2's gain is 0.75.
    EXPECT_EQ(p.words[5], p.monoConstStart + 2);
    EXPECT_EQ(bitsAt(p, p.words[3 + 3 * 2 + 2]), std::bit_cast<uint32_t>(0.75f));
    // Channel 1: zone 0 keys 0..59 (0x3B00), zone 1 keys 60..127 (0x7F3C),
    // unused zones name the zero constant with the full range, glide 0.1875.
    const int32_t vm1 = 51 + 19;
    EXPECT_EQ(bitsAt(p, p.words[vm1 + 1 + 8]), 0x3B00u);
    EXPECT_EQ(bitsAt(p, p.words[vm1 + 1 + 9]), 0x7F3Cu);
    EXPECT_EQ(p.words[vm1 + 1 + 2], p.monoConstStart);
    EXPECT_EQ(bitsAt(p, p.words[vm1 + 1 + 10]), 0x7F00u);
    EXPECT_EQ(bitsAt(p, p.words[vm1 + 1 + 17]), std::bit_cast<uint32_t>(0.1875f));
    // Zone templates name VoiceAmps that are per-voice.
    const uint16_t padRoot = p.words[static_cast<size_t>(p.words[vm1 + 1])];
    EXPECT_EQ(padRoot, 0x0204);
    // Equal constants are stored once.
    std::set<uint32_t> mono;
    for (int32_t w = p.monoConstStart; w < p.stereoConstStart; w += 2) EXPECT_TRUE(mono.insert(bitsAt(p, w)).second);
    // The one stereo constant is the Lfo's phase [0, 0.5].
    ASSERT_EQ(p.words.size() - static_cast<size_t>(p.stereoConstStart), 4u);
    EXPECT_EQ(bitsAt(p, p.stereoConstStart + 2), std::bit_cast<uint32_t>(0.5f));
}

TEST(PatchText, NamedFlagsBecomeTheirBits) {
    const Patch p = compile(kPatch);
    std::string listing = tool::decompilePatch(p);
    // Find the Biquad and check its flags word: bandpass 2, stereo 0x80, three
    // stages = two extra (0x200).
    bool found = false;
    for (int32_t w = kFixedLayoutEnd; w < p.monoConstStart; w += 1 + static_cast<int32_t>(descriptorInputs(p.words[static_cast<size_t>(w)]))) {
        if (descriptorType(p.words[static_cast<size_t>(w)]) == static_cast<uint32_t>(ModuleType::Biquad)) {
            EXPECT_EQ(bitsAt(p, p.words[static_cast<size_t>(w) + 2]), 0x282u);
            found = true;
        }
        if (descriptorType(p.words[static_cast<size_t>(w)]) == static_cast<uint32_t>(ModuleType::Controller)) {
            EXPECT_EQ(bitsAt(p, p.words[static_cast<size_t>(w) + 1]), 0x207u);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_NE(listing.find("bandpass|stereo|stages(3)"), std::string::npos);
    EXPECT_NE(listing.find("cc(2, 7)"), std::string::npos);
}

TEST(PatchText, DecompiledTextCompilesToTheSameWords) {
    std::string source = kPatch;
    std::ifstream piece(std::string(VELMORA_SOURCE_DIR) + "/data/piece.patch");
    std::stringstream builtin;
    builtin << piece.rdbuf();
    for (const std::string& text : {source, builtin.str()}) {
        const Patch first = compile(text);
        const Patch second = compile(tool::decompilePatch(first));
        EXPECT_EQ(serializePatch(first), serializePatch(second));
    }
}

// A patch as the engine sees it: the tempo's bits, then per descriptor its
// word (bit 7 cleared: nothing reads it) and, per input, the node's word or
// the constant's bits. Two patches that read the same are the same piece,
// wherever their constants lie.
std::vector<uint64_t> engineView(const Patch& p) {
    std::vector<uint64_t> view{std::bit_cast<uint32_t>(p.tempo)};
    for (int32_t w = 0; w < p.monoConstStart; w += 1 + static_cast<int32_t>(descriptorInputs(p.words[static_cast<size_t>(w)]))) {
        const uint16_t d = p.words[static_cast<size_t>(w)];
        view.push_back((static_cast<uint64_t>(w) << 16) | (d & ~kDescriptorIgnoredBit));
        for (uint32_t k = 0; k < descriptorInputs(d); ++k) {
            const int32_t t = p.words[static_cast<size_t>(w) + 1 + k];
            if (t < p.monoConstStart) view.push_back(static_cast<uint64_t>(t));
            else if (t < p.stereoConstStart) view.push_back((1ull << 32) | bitsAt(p, t));
            else view.push_back((static_cast<uint64_t>(bitsAt(p, t + 2)) << 32) | bitsAt(p, t) | (1ull << 63));
        }
    }
    return view;
}

// Patches the loader takes that the compiler never makes: the dump writes
// them as text that compiles back to the same piece, and says in a comment
// what the text cannot say.
TEST(PatchDump, UnusualPatchesDumpAsTextThatCompilesBack) {
    struct Case {
        const char* name;
        std::function<void(ChannelLayout&)> add;
        float tempo = 128.0f;
        bool bit7 = false;  // set on every descriptor
    };
    auto biquad = [](ChannelLayout& l, Ref flags) {
        auto& b = l.builder;
        const Ref source = b.wire(ModuleType::Add, {{OperandInA, b.constant(0.25f)}, {OperandInB, b.zero()}});
        const Ref filter = b.wire(ModuleType::Biquad, {{BiquadInSignal, source},
                                                       {BiquadInFlags, flags},
                                                       {BiquadInFrequency, b.constant(0.5f)},
                                                       {BiquadInQ, b.zero()}});
        b.setInput(l.gates[1], GateInSignal, b.wire(ModuleType::Add, {{OperandInA, filter}, {OperandInB, l.managers[1]}}));
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"Biquad kind 6", [&](ChannelLayout& l) { biquad(l, l.builder.flags(0x46)); }},
        {"Biquad kind 15, stereo, four stages", [&](ChannelLayout& l) { biquad(l, l.builder.flags(0x38F)); }},
        {"Biquad flags from a node",
         [&](ChannelLayout& l) {
             auto& b = l.builder;
             biquad(l, b.wire(ModuleType::Add, {{OperandInA, b.flags(0x41)}, {OperandInB, b.zero()}}));
         }},
        {"tempo 0", [](ChannelLayout&) {}, 0.0f},
        {"tempo -0", [](ChannelLayout&) {}, -0.0f},
        {"negative tempo", [](ChannelLayout&) {}, -96.5f},
        {"tempo NaN", [](ChannelLayout&) {}, std::bit_cast<float>(0x7FC01234u)},
        {"tempo infinity", [](ChannelLayout&) {}, inf},
        {"tempo minus infinity", [](ChannelLayout&) {}, -inf},
        {"tempo denormal", [](ChannelLayout&) {}, std::bit_cast<float>(1u)},
        {"descriptor bit 7", [&](ChannelLayout& l) { biquad(l, l.builder.flags(0x1)); }, 128.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelLayout layout;
        c.add(layout);
        Patch patch = layout.builder.build(c.tempo);
        size_t descriptors = 0;
        for (int32_t w = 0; w < patch.monoConstStart; w += 1 + static_cast<int32_t>(descriptorInputs(patch.words[static_cast<size_t>(w)]))) {
            if (c.bit7) patch.words[static_cast<size_t>(w)] |= kDescriptorIgnoredBit;
            ++descriptors;
        }
        const std::vector<uint8_t> bytes = serializePatch(patch);
        Patch loaded;
        std::string error;
        ASSERT_TRUE(parsePatch(bytes.data(), bytes.size(), loaded, error)) << error;
        const std::string text = tool::decompilePatch(loaded);
        Patch back;
        ASSERT_TRUE(tool::compilePatchText(text, "dump.patch", back, error)) << error << "\n" << text;
        EXPECT_EQ(engineView(back), engineView(loaded)) << text;
        // One comment for each descriptor that carries the bit.
        size_t notes = 0;
        for (size_t at = text.find("# descriptor bit 7"); at != std::string::npos; at = text.find("# descriptor bit 7", at + 1))
            ++notes;
        EXPECT_EQ(notes, c.bit7 ? descriptors : 0u);
    }
}

TEST(PatchDump, CountsWhatTheEngineBuilds) {
    const Patch p = compile(kPatch);
    const tool::PatchStats s = tool::computePatchStats(p);
    // root, bus, 16 gates, 16 managers, lfo, ctl, feedback, filter, back,
    // unused, and the template nodes (pluck 3, pad 4).
    EXPECT_EQ(s.descriptors, 1 + 1 + 32 + 6 + 7);
    EXPECT_EQ(s.unreachable, 1);
    EXPECT_EQ(s.unreachableByModule.at("Add"), 1);
    // Shared and reachable: root, bus, gates, managers, feedback, filter,
    // back, ctl (read by the filter), lfo (read only from a template: lazy).
    EXPECT_EQ(s.reachableShared, 2 + 32 + 3 + 2);
    EXPECT_EQ(s.sharedLazy, 1);
    EXPECT_EQ(s.reachablePerVoice, 7);
    // Zones used: channel 1 pad and pluck, channel 2 pluck. A pad instance
    // also builds the pluck oscillator it reads: 4 + 1 nodes.
    ASSERT_EQ(s.templates.size(), 3u);
    EXPECT_EQ(s.templates[0].nodes, 5);
    EXPECT_EQ(s.templates[1].nodes, 3);
    EXPECT_EQ(s.templates[2].nodes, 3);
    EXPECT_EQ(s.reachableByModule.at("Oscillator"), 2);
    EXPECT_EQ(s.cycles, 1);
    const std::string dot = tool::patchToDot(p);
    EXPECT_NE(dot.find("digraph"), std::string::npos);
    EXPECT_NE(dot.find("style=dashed"), std::string::npos);  // template links
}

struct TextCase {
    const char* name;
    std::string source;
    std::string message;  // expected "test.patch:LINE: ..." prefix or substring
};

const std::string kRoot = "root = Mul(bus, 1.0)\nbus = Mixer(gates, 1.0*16)\n";

TEST(PatchText, ErrorsNameTheLine) {
    const std::vector<TextCase> cases = {
        {"unknown module", kRoot + "x = Oscilator(0)\n", "test.patch:3: unknown module 'Oscilator'"},
        {"undefined name", kRoot + "x = Add(y, 1)\n", "test.patch:3: 'y' is not defined"},
        {"missing input", kRoot + "x = Add(1)\n", "test.patch:3: 'x' (Add) is missing its input 'b'"},
        {"too many inputs", kRoot + "x = Add(1, 2, 3)\n", "test.patch:3: Add takes 2 inputs"},
        {"defined twice", kRoot + "x = Add(1, 2)\nx = Add(1, 2)\n", "test.patch:4: 'x' is defined twice"},
        {"unknown flag", kRoot + "x = Oscillator(square)\n", "test.patch:3: 'square' is neither a flag of Oscillator nor a defined node"},
        {"unknown input name", kRoot + "x = Add(a=1, c=2)\n", "test.patch:3: Add has no input 'c'"},
        {"too many stages", kRoot + "x = Biquad(1, stages(5), 0.1, 0.1)\n", "test.patch:3: word 388: Biquad cascade of 5 stages is more than 4"},
        {"no root", "bus = Mixer(gates, 1.0*16)\n", "test.patch:1: the patch has no node named 'root'"},
        {"root with three inputs", "root = Crossfade(bus, 1, 1)\nbus = Mixer(gates, 1.0*16)\n",
         "test.patch:1: the root must have two inputs"},
        {"template without root", kRoot + "template t {\n  x = KeyTrack()\n}\n", "test.patch:3: template 't' has no node named 'root'"},
        {"template root not a VoiceAmp",
         kRoot + "template t {\n  root = Add(1, 1)\n}\n", "test.patch:4: the root of template 't' must be a VoiceAmp"},
        {"zone key out of range", kRoot + "channel 0 {\n  zone 0..128 none\n}\n", "test.patch:4: '128' is out of range"},
        {"nine zones", kRoot + "channel 0 {\n" + std::string(9 * 1, ' ') + "zone 0..1 none\nzone 0..1 none\nzone 0..1 none\nzone 0..1 none\nzone 0..1 none\nzone 0..1 none\nzone 0..1 none\nzone 0..1 none\nzone 0..1 none\n}\n",
         "test.patch:12: a channel has at most 8 zones"},
        {"channel out of range", kRoot + "channel 16 {\n}\n", "test.patch:3: '16' is out of range"},
        {"bad character", kRoot + "x = Add(1; 2)\n", "test.patch:3: unexpected character ';'"},
        // Rules the validator checks are reported at the node's line.
        {"shared Envelope", kRoot + "\nx = Envelope(0, 0, 0, 0, 0, 0, 1, 0)\n",
         "test.patch:4: word 388: Envelope reads the current voice and cannot be shared"},
        {"unreachable gate", "root = Mul(1, 1)\n", "channel 0: its ChannelGate and VoiceManager must be reachable"},
    };
    for (const TextCase& c : cases) {
        Patch patch;
        std::string error;
        EXPECT_FALSE(tool::compilePatchText(c.source, "test.patch", patch, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got \"" << error << "\"";
    }
}

}  // namespace
}  // namespace velmora
