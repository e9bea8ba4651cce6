// Arithmetic and routing: products, sums, blends, clamps, panning, the send
// mixer, the DC blocker and the controller reader.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

// The DcBlocker's pole; the Reverb's output high-pass uses it too.
constexpr double kDcBlockerFeedback = 1.0 - 0.00390625;

void processMul(Node& node, int32_t clock);
void processAdd(Node& node, int32_t clock);
void processCrossfade(Node& node, int32_t clock);
void processClip(Node& node, int32_t clock);
void processMixer(Node& node, int32_t clock);
void processPan(Node& node, int32_t clock);
void processDcBlocker(Node& node, int32_t clock);
void processController(Node& node, int32_t clock);
void processConstant(Node& node, int32_t clock);

// Mul (and its second slot) and Add: a * b, a + b.
enum OperandInput : int { OperandInA = 0, OperandInB = 1, OperandInputCount = 2 };
// a + (b - a) * mix.
enum CrossfadeInput : int { CrossfadeInA = 0, CrossfadeInB = 1, CrossfadeInMix = 2, CrossfadeInputCount = 3 };
// The signal held within -limit..limit.
enum ClipInput : int { ClipInSignal = 0, ClipInLimit = 1, ClipInputCount = 2 };
// Position 0 is all left, 1 all right.
enum PanInput : int { PanInSignal = 0, PanInPosition = 1, PanInputCount = 2 };
enum DcBlockerInput : int { DcBlockerInSignal = 0, DcBlockerInputCount = 1 };
// The controller table's index (channel * 256 + controller), a Constant read
// without pulling, then the scale of the value.
enum ControllerInput : int { ControllerInIndex = 0, ControllerInScale = 1, ControllerInputCount = 2 };

// The Mixer: sixteen signals, then the gain of each, in the same order.
constexpr int kMixerSends = 16;
enum MixerInput : int {
    MixerInFirstSignal = 0,
    MixerInFirstGain = MixerInFirstSignal + kMixerSends,
    MixerInputCount = MixerInFirstGain + kMixerSends,
};

}  // namespace velmora
