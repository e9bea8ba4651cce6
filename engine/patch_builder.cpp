// Word layout for patches described in code.
#include "engine/patch_builder.h"

#include <bit>
#include <stdexcept>
#include <string>

#include "modules/processors/routing.h"
#include "voices/voice_manager.h"
#include "voices/voice_modules.h"

namespace velmora {

// Interning 0.0f first makes it mono constant 0, so every Ref{Mono, 0} means the zero constant;
// deferred() fills its placeholder inputs with that Ref.
PatchBuilder::PatchBuilder() { constant(0.0f); }

PatchBuilder::Ref PatchBuilder::node(ModuleType type, std::initializer_list<Ref> inputs, bool shared) {
    return node(type, std::vector<Ref>(inputs), shared);
}

PatchBuilder::Ref PatchBuilder::node(ModuleType type, const std::vector<Ref>& inputs, bool shared) {
    nodes_.push_back(NodeDesc{type, shared, inputs});
    // A node's Ref holds its creation index; build() turns that into the word where the node's
    // header sits.
    return Ref{Ref::NodeRef, static_cast<int32_t>(nodes_.size() - 1)};
}

PatchBuilder::Ref PatchBuilder::wire(ModuleType type, const std::vector<std::pair<int, Ref>>& inputs, bool shared) {
    std::vector<int> names;
    for (const auto& given : inputs) names.push_back(given.first);
    std::vector<Ref> ordered;
    // namedInputOrder gives positions in `inputs`, taken in the module's own input order, so
    // `ordered` holds the Refs in the order node() stores them.
    for (size_t i : namedInputOrder(type, names)) ordered.push_back(inputs[i].second);
    return node(type, ordered, shared);
}

PatchBuilder::Ref PatchBuilder::deferred(ModuleType type, int inputCount, bool shared) {
    // The placeholders read the zero constant until setInput replaces them, so a node with an
    // input left unset still builds.
    return node(type, std::vector<Ref>(static_cast<size_t>(inputCount), Ref{Ref::Mono, 0}), shared);
}

void PatchBuilder::setInput(Ref node, int k, Ref input) {
    NodeDesc& desc = nodes_[static_cast<size_t>(node.index)];
    // The bounds come from the node's stored input count, so k is checked against the size given
    // when the node was made.
    if (k < 0 || static_cast<size_t>(k) >= desc.inputs.size())
        throw std::logic_error(std::string(kModuleTable[static_cast<size_t>(desc.type)].name) + ": input " +
                               std::to_string(k) + " is not one of its inputs");
    desc.inputs[static_cast<size_t>(k)] = input;
}

PatchBuilder::Ref PatchBuilder::flags(uint32_t bits) {
    // Constants are keyed by their bits, so equal patterns share one slot, while 0.0f and -0.0f,
    // whose bits differ, get two.
    auto found = monoIndex_.find(bits);
    if (found != monoIndex_.end()) return Ref{Ref::Mono, found->second};
    mono_.push_back(bits);
    const int32_t index = static_cast<int32_t>(mono_.size() - 1);
    monoIndex_[bits] = index;
    return Ref{Ref::Mono, index};
}

PatchBuilder::Ref PatchBuilder::constant(float value) { return flags(std::bit_cast<uint32_t>(value)); }

PatchBuilder::Ref PatchBuilder::stereoBits(uint32_t left, uint32_t right) {
    const auto key = std::make_pair(left, right);
    auto found = stereoIndex_.find(key);
    if (found != stereoIndex_.end()) return Ref{Ref::Stereo, found->second};
    stereo_.push_back(key);
    const int32_t index = static_cast<int32_t>(stereo_.size() - 1);
    stereoIndex_[key] = index;
    return Ref{Ref::Stereo, index};
}

PatchBuilder::Ref PatchBuilder::stereo(float left, float right) {
    return stereoBits(std::bit_cast<uint32_t>(left), std::bit_cast<uint32_t>(right));
}

Patch PatchBuilder::build(float tempo) const {
    // Each node takes one header word plus one word per input, so a node with two inputs followed
    // by one with none sits at words 0 and 3, and w ends at 4.
    std::vector<int32_t> position(nodes_.size());
    int32_t w = 0;
    for (size_t n = 0; n < nodes_.size(); ++n) {
        position[n] = w;
        w += 1 + static_cast<int32_t>(nodes_[n].inputs.size());
    }
    Patch patch;
    patch.tempo = tempo;
    patch.monoConstStart = w;
    // Mono constants start right after the last node and take two words each; stereo constants
    // follow and take four words each.
    patch.stereoConstStart = w + 2 * static_cast<int32_t>(mono_.size());
    auto wordOf = [&](Ref r) -> uint16_t {
        switch (r.kind) {
            case Ref::NodeRef: return static_cast<uint16_t>(position[static_cast<size_t>(r.index)]);
            case Ref::Mono: return static_cast<uint16_t>(patch.monoConstStart + 2 * r.index);
            default: return static_cast<uint16_t>(patch.stereoConstStart + 4 * r.index);
        }
    };
    for (const NodeDesc& n : nodes_) {
        // The header word packs the shared bit, the input count shifted left by 8, and the module
        // type in the low bits.
        patch.words.push_back(static_cast<uint16_t>((n.shared ? kSharedBit : 0) | (n.inputs.size() << 8) |
                                                    static_cast<uint16_t>(n.type)));
        for (Ref r : n.inputs) patch.words.push_back(wordOf(r));
    }
    for (uint32_t v : mono_) {
        // Each 32-bit constant is written low half first, then high half.
        patch.words.push_back(static_cast<uint16_t>(v));
        patch.words.push_back(static_cast<uint16_t>(v >> 16));
    }
    for (auto [l, r] : stereo_) {
        patch.words.push_back(static_cast<uint16_t>(l));
        patch.words.push_back(static_cast<uint16_t>(l >> 16));
        patch.words.push_back(static_cast<uint16_t>(r));
        patch.words.push_back(static_cast<uint16_t>(r >> 16));
    }
    return patch;
}

ChannelLayout::ChannelLayout() {
    PatchBuilder& b = builder;
    // The root is created first, so it is node 0 and its header is word 0. Gates, managers and
    // mixer follow in that order.
    root = b.deferred(ModuleType::Mul, OperandInputCount);
    for (int ch = 0; ch < kChannels; ++ch)
        gates[static_cast<size_t>(ch)] = b.deferred(ModuleType::ChannelGate, GateInputCount);
    for (int ch = 0; ch < kChannels; ++ch) managers[static_cast<size_t>(ch)] = b.deferred(ModuleType::VoiceManager, VmInputCount);
    // Right after the constructor's zero, 1.0f becomes mono constant 1, and fullRange follows it
    // unless its bits match an existing constant.
    const PatchBuilder::Ref one = b.constant(1.0f);
    const PatchBuilder::Ref fullRange = b.flags(kFullKeyRange);
    static_assert(kChannels == kMixerSends);
    std::vector<PatchBuilder::Ref> mixerInputs(MixerInputCount);
    for (int ch = 0; ch < kChannels; ++ch) {
        mixerInputs[static_cast<size_t>(MixerInFirstSignal + ch)] = gates[static_cast<size_t>(ch)];
        mixerInputs[static_cast<size_t>(MixerInFirstGain + ch)] = one;
    }
    // The mixer is made only after the gates exist, since its inputs name them. The deferred nodes
    // are wired afterwards, once the mixer exists.
    mixer = b.node(ModuleType::Mixer, mixerInputs);
    b.setInput(root, OperandInA, mixer);
    b.setInput(root, OperandInB, one);
    for (int ch = 0; ch < kChannels; ++ch) {
        b.setInput(gates[static_cast<size_t>(ch)], GateInSignal, managers[static_cast<size_t>(ch)]);
        b.setInput(gates[static_cast<size_t>(ch)], GateInGain, one);
        for (int z = 0; z < kZones; ++z) {
            b.setInput(managers[static_cast<size_t>(ch)], VmInZoneTemplate + z, b.zero());
            b.setInput(managers[static_cast<size_t>(ch)], VmInZoneRange + z, fullRange);
        }
        b.setInput(managers[static_cast<size_t>(ch)], VmInPitch, b.zero());
        b.setInput(managers[static_cast<size_t>(ch)], VmInGlide, b.zero());
    }
}

void ChannelLayout::setZone(int channel, int zone, PatchBuilder::Ref templateRoot, int low, int high) {
    const PatchBuilder::Ref manager = managers[static_cast<size_t>(channel)];
    builder.setInput(manager, VmInZoneTemplate + zone, templateRoot);
    // Each distinct key range adds one mono constant, and a repeated range reuses it. A replaced
    // input's old constant stays in the list and is still laid out.
    builder.setInput(manager, VmInZoneRange + zone, builder.flags(keyRangeFlags(low, high)));
}

void ChannelLayout::setGlide(int channel, float glide) {
    // Every new glide value adds a constant, and earlier values remain in the patch's constant
    // area.
    builder.setInput(managers[static_cast<size_t>(channel)], VmInGlide, builder.constant(glide));
}

void ChannelLayout::setPitch(int channel, float pitch) {
    builder.setInput(managers[static_cast<size_t>(channel)], VmInPitch, builder.constant(pitch));
}

}  // namespace velmora
