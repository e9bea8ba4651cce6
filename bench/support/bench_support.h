// What the module benchmarks share: nodes wired by hand (the tests' arena,
// whose Constants are real Constant nodes) with held signal blocks, and the
// loop that renders one node block after block.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/node.h"
#include "support/test_support.h"

namespace velmora::bench {

using test::NodeArena;

// A held block of rough stereo noise in about -0.5..0.5, the same for the
// same seed.
Node* noise(NodeArena& arena, uint32_t seed = 2024);

// Renders node once per iteration under downward rounding, as the render
// loop does, with a growing block clock, and reports the time per frame
// (e.g. "6.9ns" per frame for the one node).
void renderBlocks(benchmark::State& state, Node& node);

// The same, putting the node's state back as it was every 256 blocks, so a
// stage or position being measured never ends.
void renderFromState(benchmark::State& state, Node& node);

// Sample slot 0 holds a 51,520-frame ramp (the bank is cleared first;
// clearSampleBank frees it).
void installRampSample();

}  // namespace velmora::bench
