// A stand-in for a node's private memory with canary regions on both sides,
// so a test can see a write that lands outside the memory even without a
// sanitizer. The node's own memory is put back when the guard goes away.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/node.h"

namespace velmora::test {

class GuardedMemory {
public:
    static constexpr size_t kGuardFloats = 1 << 16;
    static constexpr float kCanary = 7777.0f;

    GuardedMemory(Node& node, size_t bytes)
        : node_(node),
          original_(node.buffer),
          floats_(bytes / sizeof(float)),
          memory_(kGuardFloats + floats_ + kGuardFloats, kCanary) {
        std::fill_n(memory_.begin() + kGuardFloats, floats_, 0.0f);
        node.buffer = memory_.data() + kGuardFloats;
    }
    ~GuardedMemory() { node_.buffer = original_; }
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

    // True while both canary regions hold their pattern.
    bool intact() const {
        const auto isCanary = [](float v) { return v == kCanary; };
        return std::all_of(memory_.begin(), memory_.begin() + kGuardFloats, isCanary) &&
               std::all_of(memory_.end() - kGuardFloats, memory_.end(), isCanary);
    }
    const float* data() const { return memory_.data() + kGuardFloats; }

private:
    Node& node_;
    void* original_;
    size_t floats_;
    std::vector<float> memory_;
};

}  // namespace velmora::test
