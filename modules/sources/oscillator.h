// The Oscillator: the pitched source of the instruments, reading band-limited
// wavetables chosen by pitch or computing naive triangle and pulse shapes.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processOscillator(Node& node, int32_t clock);

// processOscillator in two parts, for voices rendered in lockstep. The first
// claims the block, pulls every input and does the set-up (it reads the
// current voice); false when the block was rendered already. The second
// renders the rest of the block of every node given, which must each have
// had the first part this block and nothing since that reads them: the
// mono nodes' phase chains run side by side.
bool beginOscillatorBlock(Node& node, int32_t clock);
void renderOscillatorGroup(Node* const* nodes, int count);

enum OscillatorInput : int {
    OscInFlags = 0,      // the mode bits below, a Constant
    OscInCoarse = 1,
    OscInFine = 2,
    OscInWidth = 3,
    OscInPhaseMod = 4,   // added to the phase, frame by frame
    OscInAmplitude = 5,  // frame by frame
    OscInputCount = 6,
};

// Mode bits of input OscInFlags.
enum OscillatorFlag : uint32_t {
    OscFamilyMask = 0x3,   // 0 sine, 1 parabola, 2 sawtooth
    OscDifference = 0x4,   // (read at mirrored phase - read at phase) * normaliser
    OscSum = 0x8,          // read at phase + read at mirrored phase
    OscNaiveTriangle = 0x10,
    OscNaivePulse = 0x20,
    OscFixedFrequency = 0x40,
    OscStereo = 0x80,
};

// State words; each right-channel word is the left one's + 1.
enum OscillatorWord : int {
    OscPhase = 0,
    OscIncrement = 2,
    OscTable = 4,  // table number (family * 128 + index); 384 names the silent family 3
    OscWidth = 6,
    OscNormaliser = 8,
    // The pitch-map entry and family the table was chosen from, with a mark.
    OscMapKey = 10,
    // Whether the phase-modulation input is a Constant +0 and the amplitude
    // a Constant, with that amplitude: set once the node's inputs are known
    // to be Constants for good (zero until then).
    OscLaneAmplitude = 37,
    OscLaneInputs = 38,
    // What the set-up of the current words was computed from: flags, rounding
    // mode and a valid mark; the voice's increment; then per channel the
    // coarse, fine and width values (all as bit patterns).
    OscSetUpMode = 39,
    OscSetUpVoiceIncrement = 40,
    OscSetUpCoarse = 41,
    OscSetUpFine = 43,
    OscSetUpWidth = 45,
};

}  // namespace velmora
