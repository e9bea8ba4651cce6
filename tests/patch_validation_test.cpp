// The patch validator and the binary patch format: a patch reads back as it
// was written, and every broken layout, truncation, corrupt field, module
// rule and capacity is refused with a message that says what and where.
// (The patch language's own errors, and the validator's messages as the
// language reports them at a line, are in tool_patch_test.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/module_type.h"
#include "engine/patch_builder.h"
#include "modules/processors/biquad.h"
#include "modules/processors/delays.h"
#include "modules/processors/routing.h"
#include "modules/processors/shaper.h"
#include "modules/sources/envelope.h"
#include "modules/sources/oscillator.h"
#include "modules/sources/sampler.h"
#include "modules/sources/waveguide.h"
#include "voices/voice_modules.h"

namespace velmora {
namespace {

using Ref = PatchBuilder::Ref;

// The fixed layout plus one template on channel 0 that reads a mono and a
// stereo constant, so every area of the word list is in use.
Patch smallPatch() {
    ChannelLayout layout;
    PatchBuilder& b = layout.builder;
    // Passing false makes the node per-voice. KeyTrack reads the current voice, and the rule cases
    // below show that a shared KeyTrack is refused. Everything this template builds is therefore
    // per-voice.
    const Ref key = b.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, b.constant(0.5f)}}, false);
    // The stereo constant is the one value that fills the stereo constant area. The round trip and
    // the corrupt-field cases both rely on that area being non-empty.
    const Ref panned = b.wire(ModuleType::Mul, {{OperandInA, key}, {OperandInB, b.stereo(0.25f, 0.75f)}}, false);
    const Ref level = b.wire(ModuleType::Add, {{OperandInA, b.constant(1.0f)}, {OperandInB, b.zero()}}, false);
    // The VoiceAmp becomes the template of channel 0, zone 0. Its whole per-voice graph hangs off
    // this one call.
    layout.setZone(0, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, panned}, {VoiceAmpInEnvelope, level}}, false));
    // The tempo goes into the patch, and RoundTripsAndEveryTruncationIsRejected expects exactly
    // 120 back after parsing.
    return b.build(120.0f);
}

// Inputs given by name land where the module reads them, whatever order
// they are listed in; each must be given exactly once, and the error names
// the module and the input.
TEST(PatchBuilderNames, NamedInputsLandInTheModulesOrder) {
    // Builds one Biquad either by named inputs in a shuffled order or by a positional list. The
    // two word lists can then be compared.
    auto biquad = [](bool named) {
        PatchBuilder b;
        // The refs are made before the branch and in one order, so the constants take the same
        // words either way. Only the order in which the inputs are listed differs.
        const Ref signal = b.constant(0.5f), flags = b.flags(HighPass), frequency = b.constant(0.25f), q = b.constant(0.125f);
        if (named)
            b.wire(ModuleType::Biquad,
                   {{BiquadInQ, q}, {BiquadInSignal, signal}, {BiquadInFrequency, frequency}, {BiquadInFlags, flags}});
        else
            b.node(ModuleType::Biquad, {signal, flags, frequency, q});
        return b.build().words;
    };
    // Equal words show that wire sorted the named inputs into the positional order that node takes
    // them in.
    EXPECT_EQ(biquad(true), biquad(false));
}

TEST(PatchBuilderNames, EachInputIsGivenExactlyOnce) {
    struct Case {
        const char* name;
        std::function<void(PatchBuilder&)> build;
        std::string message;
    };
    // Each builder misuse throws std::logic_error. The message names the module and the numeric
    // input index, not the input's name.
    const std::vector<Case> cases = {
        {"not one of its inputs",
         [](PatchBuilder& b) { b.wire(ModuleType::Add, {{OperandInA, b.zero()}, {OperandInB, b.zero()}, {OperandInputCount, b.zero()}}); },
         "Add: input 2 is not one of its inputs"},
        {"given twice", [](PatchBuilder& b) { b.wire(ModuleType::Pan, {{PanInSignal, b.zero()}, {PanInSignal, b.zero()}}); },
         "Pan: input 0 is given twice"},
        {"missing",
         [](PatchBuilder& b) {
             // BiquadInQ is left out, which is why the message names input 3.
             b.wire(ModuleType::Biquad, {{BiquadInSignal, b.zero()}, {BiquadInFlags, b.zero()}, {BiquadInFrequency, b.zero()}});
         },
         "Biquad: input 3 is not given"},
        {"set past its inputs",
         [](PatchBuilder& b) { b.setInput(b.deferred(ModuleType::Mul, OperandInputCount), OperandInputCount, b.zero()); },
         "Mul: input 2 is not one of its inputs"},
    };
    for (const Case& c : cases) {
        // A fresh builder per case keeps nodes from an earlier case out of the next one.
        PatchBuilder b;
        try {
            c.build(b);
            // Reaching this line means the builder threw nothing.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::logic_error& e) {
            // The whole message must match exactly, not just contain the expected text.
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
}

// A patch reads back as it was written; every shorter prefix of it is refused.
TEST(PatchBinary, RoundTripsAndEveryTruncationIsRejected) {
    const Patch patch = smallPatch();
    const std::vector<uint8_t> bytes = serializePatch(patch);
    Patch back;
    std::string error;
    // ASSERT stops the test here. The truncation loop below then never runs against a patch that
    // did not parse in full.
    ASSERT_TRUE(parsePatch(bytes.data(), bytes.size(), back, error)) << error;
    EXPECT_EQ(back.words, patch.words);
    EXPECT_EQ(back.monoConstStart, patch.monoConstStart);
    EXPECT_EQ(back.stereoConstStart, patch.stereoConstStart);
    EXPECT_EQ(back.tempo, 120.0f);
    // The cut runs from 0 (the empty input) up to size - 1. Every strict prefix is tried,
    // including ones that end in the middle of a 16-bit word.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        error.clear();
        const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_FALSE(parsePatch(prefix.data(), prefix.size(), back, error)) << cut;
        // A refusal must also leave a message, not just return false.
        EXPECT_FALSE(error.empty()) << cut;
    }
}

// The header's word count rewritten to match a truncated word list: the
// checks of the words themselves, not the size check, must refuse it.
TEST(PatchBinary, EveryWordListCutShortWithAConsistentHeaderIsRejected) {
    const std::vector<uint8_t> full = serializePatch(smallPatch());
    // The binary form is a 16-byte header followed by two bytes per word. For example, 16 + 2 * 40
    // bytes holds 40 words.
    const size_t words = (full.size() - 16) / 2;
    for (size_t count = 0; count < words; ++count) {
        // Keeps the header and the first count words, dropping the rest.
        std::vector<uint8_t> bytes(full.begin(), full.begin() + static_cast<long>(16 + 2 * count));
        // The word count at header offset 12 is rewritten to match. The constant starts at offsets
        // 4 and 8 stay as written.
        writeU32(bytes.data() + 12, static_cast<uint32_t>(count));
        Patch back;
        std::string error;
        EXPECT_FALSE(parsePatch(bytes.data(), bytes.size(), back, error)) << count << " words";
        EXPECT_FALSE(error.empty()) << count << " words";
    }
}

TEST(PatchBinary, CorruptFieldsAreRejectedWithTheirMessage) {
    const Patch good = smallPatch();
    // The template's KeyTrack: its descriptor and its one input word.
    int32_t keyTrack = -1;
    // Node words lie between the fixed layout and the mono constant area. Only that range is
    // scanned for the template's KeyTrack.
    for (int32_t w = kFixedLayoutEnd; w < good.monoConstStart; ++w)
        if (descriptorType(good.words[static_cast<size_t>(w)]) == static_cast<uint32_t>(ModuleType::KeyTrack)) {
            keyTrack = w;
            break;
        }
    // ASSERT guards against a -1 index, which would otherwise be used by every case below.
    ASSERT_GE(keyTrack, 0);
    // The original descriptor is kept so each case can change one field of it and keep the rest.
    const uint16_t keyTrackWord = good.words[static_cast<size_t>(keyTrack)];
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> breakIt;
        std::string message;
    };
    // Writes word w low byte first, just past the 16-byte header. It uses the same layout the size
    // arithmetic in the truncation test assumes.
    auto word = [](std::vector<uint8_t>& b, int32_t w, uint16_t value) {
        b[16 + 2 * static_cast<size_t>(w)] = static_cast<uint8_t>(value);
        b[17 + 2 * static_cast<size_t>(w)] = static_cast<uint8_t>(value >> 8);
    };
    // Header offsets used here: 4 holds the mono area start, 8 the stereo area start, 12 the word
    // count. Word cases keep the descriptor's high byte and replace the low byte, where the type
    // sits. Adding 0x100 raises the input count by one (1 to 2). Masking with 0x807F clears bits 7
    // to 14 and leaves 0 inputs. For 0x80000000, only the tail of the message is checked, not the
    // printed number. A stereo start + 2 lands inside the first stereo constant rather than at its
    // start.
    const std::vector<Case> cases = {
        {"word count beyond what 16-bit inputs address", [](std::vector<uint8_t>& b) { writeU32(b.data() + 12, 65537); },
         "word count 65537 is outside 0..65536"},
        {"negative word count", [](std::vector<uint8_t>& b) { writeU32(b.data() + 12, 0x80000000u); }, "is outside 0..65536"},
        {"mono area past the words", [&](std::vector<uint8_t>& b) { writeU32(b.data() + 4, static_cast<uint32_t>(good.words.size() + 2)); },
         "constant areas out of order"},
        {"stereo area before the mono one", [&](std::vector<uint8_t>& b) { writeU32(b.data() + 8, static_cast<uint32_t>(good.monoConstStart - 2)); },
         "constant areas out of order"},
        {"negative constant start", [](std::vector<uint8_t>& b) { writeU32(b.data() + 4, 0xFFFFFFFEu); }, "constant areas out of order"},
        {"module type beyond the table",
         [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>((keyTrackWord & 0xFF00) | 0x7F)); },
         "module type 127 is not a module"},
        {"Constant as a node", [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>((keyTrackWord & 0xFF00) | 47)); },
         "module type 47 is not a module"},
        {"too many inputs",
         [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>(keyTrackWord + 0x100)); },
         "KeyTrack needs 1 inputs, has 2"},
        {"no inputs", [&](std::vector<uint8_t>& b) { word(b, keyTrack, static_cast<uint16_t>(keyTrackWord & 0x807F)); },
         "KeyTrack needs 1 inputs, has 0"},
        {"input index beyond the words", [&](std::vector<uint8_t>& b) { word(b, keyTrack + 1, 0xFFFF); },
         "names word 65535, which is neither a node nor a constant"},
        {"input into a stereo constant's middle",
         [&](std::vector<uint8_t>& b) { word(b, keyTrack + 1, static_cast<uint16_t>(good.stereoConstStart + 2)); },
         "which is neither a node nor a constant"},
        {"per-voice node under a shared one",
         [&](std::vector<uint8_t>& b) { word(b, 1, static_cast<uint16_t>(keyTrack)); },  // the root's first input
         "shared node reads per-voice node"},
        // Its gate, a shared node, is the first to notice.
        {"voice manager made per-voice",
         [&](std::vector<uint8_t>& b) {
             // Clearing kSharedBit turns the voice manager per-voice. The expected message names
             // the gate's word as the reader and the voice manager's word as the node it reads.
             word(b, voiceManagerWord(3), static_cast<uint16_t>(good.words[static_cast<size_t>(voiceManagerWord(3))] & ~kSharedBit));
         },
         "word " + std::to_string(gateWord(3)) + ": shared node reads per-voice node at word " +
             std::to_string(voiceManagerWord(3))},
    };
    // Serialized once. Each case then breaks its own copy, so exactly one field differs from a
    // valid patch.
    const std::vector<uint8_t> bytes = serializePatch(good);
    for (const Case& c : cases) {
        std::vector<uint8_t> broken = bytes;
        c.breakIt(broken);
        Patch back;
        std::string error;
        EXPECT_FALSE(parsePatch(broken.data(), broken.size(), back, error)) << c.name;
        // Only containment is checked, and the actual message is printed when it is missing.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got \"" << error << "\"";
    }
}

// The first slot of the module table that holds no module.
uint16_t emptySlot() {
    uint16_t type = 0;
    while (isFilledSlot(type)) ++type;
    return type;
}

// The fixed layout, broken one way at a time.
TEST(PatchValidation, RejectsBrokenLayoutsWithAMessage) {
    // These cases break the Patch in memory and call validatePatch directly, skipping the binary
    // form. validatePatch returns an empty string for a valid patch, otherwise a message.
    struct Case {
        const char* name;
        void (*breakIt)(Patch&);
        const char* message;
    };
    // The lambdas capture nothing, so they convert to the plain function pointers the Case holds.
    // Word 3 keeps its high byte and gets type 26, and the message must name ChannelGate. Mono
    // constants take two words each: pointing at monoConstStart + 1 is refused, and shrinking the
    // mono area by one word makes its length odd.
    const Case cases[] = {
        {"gate replaced", [](Patch& p) { p.words[3] = static_cast<uint16_t>((p.words[3] & 0xFF00) | 26); }, "ChannelGate"},
        {"empty module slot", [](Patch& p) { p.words[0] = static_cast<uint16_t>((p.words[0] & 0xFF00) | emptySlot()); },
         "not a module"},
        {"input past the words", [](Patch& p) { p.words[1] = static_cast<uint16_t>(p.words.size() + 3); }, "neither a node nor a constant"},
        {"input into a constant's second word", [](Patch& p) { p.words[1] = static_cast<uint16_t>(p.monoConstStart + 1); }, "neither a node nor a constant"},
        {"odd mono area", [](Patch& p) { p.stereoConstStart -= 1; }, "mono constant area"},
        {"constants inside the fixed layout", [](Patch& p) { p.monoConstStart = 100; }, "constant areas"},
    };
    for (const Case& c : cases) {
        ChannelLayout layout;
        // A bare ChannelLayout already builds a valid patch. The ASSERT below checks that before
        // the break, so any message comes from the break alone.
        Patch patch = layout.builder.build();
        ASSERT_EQ(validatePatch(patch), "");
        c.breakIt(patch);
        // validatePatch is called again only to print what it actually said.
        EXPECT_NE(validatePatch(patch).find(c.message), std::string::npos) << c.name << ": " << validatePatch(patch);
    }
}

// Module rules and capacities: each case adds nodes to the minimal valid
// layout, and the patch goes through the binary form the player loads.
struct RuleCase {
    const char* name;
    std::function<void(ChannelLayout&)> add;
    // An empty message means the case expects the patch to load.
    std::string message;  // empty: the patch is valid
};

// Nodes whose inputs are all zero but the flags, or a chain link.
Ref oscillator(PatchBuilder& b, Ref flags, bool shared = true) {
    // One zero constant feeds every input except the flags. The default shared = true puts the
    // oscillator in the shared graph.
    const Ref z = b.zero();
    return b.wire(ModuleType::Oscillator, {{OscInFlags, flags}, {OscInCoarse, z}, {OscInFine, z}, {OscInWidth, z},
                                           {OscInPhaseMod, z}, {OscInAmplitude, z}},
                  shared);
}
// wire without a shared argument builds a shared node. The "shared Envelope" case relies on this:
// it passes none and is refused as reading the current voice.
Ref echo(PatchBuilder& b, Ref flags) {
    const Ref z = b.zero();
    return b.wire(ModuleType::Echo, {{DelayInSignal, z}, {DelayInFlags, flags}, {DelayInModulation, z}, {EchoInFeedback, z},
                                     {EchoInDamping, z}, {EchoInDry, z}, {EchoInWet, z}});
}
Ref biquad(PatchBuilder& b, Ref flags) {
    const Ref z = b.zero();
    return b.wire(ModuleType::Biquad, {{BiquadInSignal, z}, {BiquadInFlags, flags}, {BiquadInFrequency, z}, {BiquadInQ, z}});
}
// Chains one Add onto a. Repeated calls build the long input chains used by the capacity cases.
Ref add(PatchBuilder& b, Ref a, bool shared) {
    return b.wire(ModuleType::Add, {{OperandInA, a}, {OperandInB, b.zero()}}, shared);
}

TEST(PatchValidation, ModuleRulesAndCapacities) {
    // The Envelope is wired per-voice, so the capacity cases can place it under a template without
    // breaking the shared-graph rule.
    auto envelope = [](PatchBuilder& b, Ref signal) {
        const Ref z = b.zero();
        return b.wire(ModuleType::Envelope,
                      {{EnvInDelay, z}, {EnvInAttack, z}, {EnvInDecay, z}, {EnvInSustainLevel, z}, {EnvInSustainTime, z},
                       {EnvInRelease, z}, {EnvInSignal, signal}, {EnvInFlags, b.flags(0)}},
                      false);
    };
    // The cases come in pairs that differ in one value, so each limit is shown both refused and
    // accepted. Controller index 4096 is refused while 4095 passes. Oscillator flags 0x82 are
    // refused shared while 0xC2, which adds bit 0x40, passes. A per-voice oscillator with 0x2 also
    // passes.
    const std::vector<RuleCase> cases = {
        {"valid base", [](ChannelLayout&) {}, ""},
        {"shared root reading a per-voice node",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             // The root is shared. Giving it a per-voice Add as input B breaks the rule that
             // shared nodes read only shared nodes.
             b.setInput(l.root, OperandInB, b.wire(ModuleType::Add, {{OperandInA, b.zero()}, {OperandInB, b.zero()}}, false));
         },
         "shared node reads per-voice node"},
        {"controller index from a node",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             const Ref add = b.wire(ModuleType::Add, {{OperandInA, b.zero()}, {OperandInB, b.zero()}});
             // The index comes from an Add rather than a constant, which the Controller refuses
             // even though the Add is shared.
             b.wire(ModuleType::Controller, {{ControllerInIndex, add}, {ControllerInScale, b.constant(1.0f)}});
         },
         "Controller index (input 0) must be a Constant"},
        {"controller index outside the table",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             b.wire(ModuleType::Controller, {{ControllerInIndex, b.flags(4096)}, {ControllerInScale, b.constant(1.0f)}});
         },
         "Controller index 4096 lies outside the controller table"},
        {"controller index at the last entry",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             b.wire(ModuleType::Controller, {{ControllerInIndex, b.flags(4095)}, {ControllerInScale, b.constant(1.0f)}});
         },
         ""},
        {"shared Envelope",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             const Ref z = b.zero();
             b.wire(ModuleType::Envelope, {{EnvInDelay, z}, {EnvInAttack, z}, {EnvInDecay, z}, {EnvInSustainLevel, z},
                                           {EnvInSustainTime, z}, {EnvInRelease, z}, {EnvInSignal, z}, {EnvInFlags, b.flags(0)}});
         },
         "Envelope reads the current voice"},
        {"shared KeyTrack", [](ChannelLayout& l) { l.builder.wire(ModuleType::KeyTrack, {{VoiceTrackInScale, l.builder.zero()}}); }, "KeyTrack reads the current voice"},
        {"shared VelocityTrack", [](ChannelLayout& l) { l.builder.wire(ModuleType::VelocityTrack, {{VoiceTrackInScale, l.builder.zero()}}); },
         "VelocityTrack reads the current voice"},
        {"shared Sampler",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             const Ref z = b.zero();
             b.wire(ModuleType::Sampler, {{SamplerInFlags, b.flags(0)}, {SamplerInCoarse, z}, {SamplerInFine, z},
                                          {SamplerInLoopStart, z}, {SamplerInLoopEnd, z}, {SamplerInAmplitude, z}});
         },
         "Sampler reads the current voice"},
        {"shared Waveguide",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             const Ref z = b.zero();
             b.wire(ModuleType::Waveguide, {{WaveguideInPosition, z}, {WaveguideInPressure, z}, {WaveguideInSpeed, z},
                                            {WaveguideInDetune, z}, {WaveguideInOffset, z}});
         },
         "Waveguide reads the current voice"},
        {"shared Oscillator following the key",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             oscillator(b, b.flags(0x82));
         },
         "a shared Oscillator must have constant flags in fixed-frequency mode"},
        {"shared Oscillator at a fixed frequency",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             oscillator(b, b.flags(0xC2));
         },
         ""},
        {"per-voice Oscillator following the key",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             oscillator(b, b.flags(0x2), false);
         },
         ""},
        {"shared note-synced TunedDelay",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             b.wire(ModuleType::TunedDelay, {{DelayInSignal, b.zero()}, {DelayInFlags, b.flags(3)}, {DelayInModulation, b.zero()}});
         },
         "TunedDelay in the shared graph must have constant flags with a fixed length"},
        {"shared note-synced Echo",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             // Note-synced flags 0x83 are refused in the shared graph. The fixed-length case below
             // keeps bit 0x80, sets 0 in the low bits, and puts 4410 in bits 8 and up.
             echo(b, b.flags(0x83));
         },
         "Echo in the shared graph"},
        {"shared fixed-length Echo",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             echo(b, b.flags((4410u << 8) | 0x80));
         },
         ""},
        {"Biquad kind 6 (no response: the previous coefficients stay)",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             biquad(b, b.flags(0x46));
         },
         ""},
        {"Biquad of five stages",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             // Read from the paired cases, the stage count is the field in bits 8 and up, plus
             // one. 0x401 carries 4, which means 5 stages, one past the limit. 0x3C5 carries 3,
             // which means four stages. The low nibble is the kind: 5 here, 6 in 0x46.
             biquad(b, b.flags(0x401));
         },
         "Biquad cascade of 5 stages is more than 4"},
        {"Biquad of four stages, all-pass",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             biquad(b, b.flags(0x3C5));
         },
         ""},
        {"Biquad flags from a node (the module limits the stages)",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             // The flags come from an Add, not a constant, so the stage count cannot be read when
             // the patch is checked. The case expects it to load.
             biquad(b, b.wire(ModuleType::Add, {{OperandInA, b.zero()}, {OperandInB, b.zero()}}));
         },
         ""},
        {"Shaper kind 3",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             const Ref z = b.zero();
             // Flags 0x83 put kind 3 in the low bits, and the shaper refuses that kind.
             b.wire(ModuleType::Shaper, {{ShaperInSignal, z}, {ShaperInFlags, b.flags(0x83)}, {ShaperInRate, z},
                                         {ShaperInDrive, z}, {ShaperInCrossMix, z}, {ShaperInGain, z}});
         },
         "Shaper kind 3 is not defined"},
        {"instance of 257 nodes",
         [&](ChannelLayout& l) {
             auto& b = l.builder;
             Ref chain = b.zero();
             // 255 Adds, plus the Envelope and the VoiceAmp, make 257 nodes in the instance. The
             // zero constant is not counted as a node. One node past the 256 that the next case
             // shows is accepted.
             for (int i = 0; i < 255; ++i) chain = add(b, chain, false);
             const Ref env = envelope(b, chain);
             // Channel 5, zone 0 is the one the expected message names.
             l.setZone(5, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, env}, {VoiceAmpInEnvelope, env}}, false));
         },
         "channel 5 zone 0: the template at word"},
        {"instance of 256 nodes",
         [&](ChannelLayout& l) {
             auto& b = l.builder;
             Ref chain = b.zero();
             // 254 Adds plus the Envelope and the VoiceAmp give exactly 256 nodes, which loads.
             for (int i = 0; i < 254; ++i) chain = add(b, chain, false);
             const Ref env = envelope(b, chain);
             l.setZone(5, 0, b.wire(ModuleType::VoiceAmp, {{VoiceAmpInSignal, env}, {VoiceAmpInEnvelope, env}}, false));
         },
         ""},
        {"input chain deeper than the pull limit",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             Ref chain = b.zero();
             // 600 shared Adds feed the gate's gain, which makes a chain deeper than the 512 the
             // message names.
             for (int i = 0; i < 600; ++i) chain = add(b, chain, true);
             b.setInput(l.gates[0], GateInGain, chain);
         },
         "more than the engine's limit of 512"},
        {"a long loop counts once, inside the limit",
         [](ChannelLayout& l) {
             auto& b = l.builder;
             // The Add's inputs are set later. This lets its input A be closed onto the end of a
             // chain that starts from it.
             const Ref first = b.deferred(ModuleType::Add, OperandInputCount);
             Ref chain = first;
             for (int i = 0; i < 400; ++i) chain = add(b, chain, true);
             // Closing the loop makes 401 Adds in a cycle. They count once, so the depth stays
             // within 512 while the cycle is reached from the gate.
             b.setInput(first, OperandInA, chain);
             b.setInput(l.gates[0], GateInGain, chain);
         },
         ""},
    };
    // Each case starts from a fresh ChannelLayout. It is built, serialized and parsed, so the
    // check runs through the same binary form the player loads.
    for (const RuleCase& c : cases) {
        ChannelLayout layout;
        c.add(layout);
        const Patch patch = layout.builder.build();
        const std::vector<uint8_t> bytes = serializePatch(patch);
        Patch loaded;
        std::string error;
        const bool ok = parsePatch(bytes.data(), bytes.size(), loaded, error);
        // An empty message expects the load to succeed and prints the error if it did not.
        if (c.message.empty()) {
            EXPECT_TRUE(ok) << c.name << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got \"" << error << "\"";
        }
    }
}

}  // namespace
}  // namespace velmora
