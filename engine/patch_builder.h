// Lays out patch words from a description made in code: nodes in creation
// order, then the mono and the stereo constants (the zero constant first,
// equal constants shared). Used by the tests, the benchmarks and the minimal
// built-in patch.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/module_type.h"

namespace velmora {

class PatchBuilder {
public:
    struct Ref {
        enum Kind : uint8_t { NodeRef, Mono, Stereo } kind = Mono;
        int32_t index = 0;
    };

    PatchBuilder();

    Ref node(ModuleType type, std::initializer_list<Ref> inputs, bool shared = true);
    Ref node(ModuleType type, const std::vector<Ref>& inputs, bool shared = true);
    // The same, given by the input names of the module's header:
    // {{OscillatorInPitch, pitch}, {OscillatorInWidth, width}, ...}. Every
    // input of the module's table entry must be given exactly once;
    // otherwise it throws std::logic_error naming the module and the input.
    Ref wire(ModuleType type, const std::vector<std::pair<int, Ref>>& inputs, bool shared = true);
    // A node whose inputs are set later (for cycles and the fixed layout).
    Ref deferred(ModuleType type, int inputCount, bool shared = true);
    // Sets input k (a name of the module's header) of a node; throws
    // std::logic_error naming the module and the input when the module has
    // no such input.
    void setInput(Ref node, int k, Ref input);

    Ref constant(float value);
    Ref flags(uint32_t bits);
    Ref stereo(float left, float right);
    Ref stereoBits(uint32_t left, uint32_t right);
    Ref zero() { return constant(0.0f); }

    Patch build(float tempo = 128.0f) const;

private:
    struct NodeDesc {
        ModuleType type;
        bool shared;
        std::vector<Ref> inputs;
    };
    std::vector<NodeDesc> nodes_;
    std::vector<uint32_t> mono_;
    std::vector<std::pair<uint32_t, uint32_t>> stereo_;
    std::map<uint32_t, int32_t> monoIndex_;
    std::map<std::pair<uint32_t, uint32_t>, int32_t> stereoIndex_;
};

// The fixed layout every patch starts with: the root Mul of a Mixer of the
// sixteen gates (gain 1.0 each) and the constant 1.0; each gate multiplies
// its VoiceManager by 1.0; every VoiceManager has pitch 0, no glide, and
// eight zones that name the zero constant with the key range 0..127.
struct ChannelLayout {
    PatchBuilder builder;
    PatchBuilder::Ref root;
    PatchBuilder::Ref mixer;
    std::array<PatchBuilder::Ref, kChannels> gates;
    std::array<PatchBuilder::Ref, kChannels> managers;

    ChannelLayout();
    // Zone z of a channel plays template root `templateRoot` for keys low..high.
    void setZone(int channel, int zone, PatchBuilder::Ref templateRoot, int low = 0, int high = 127);
    void setGlide(int channel, float glide);
    void setPitch(int channel, float pitch);
};

}  // namespace velmora
