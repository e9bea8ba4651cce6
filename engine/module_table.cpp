// The 48-slot module table, and the set-up of a new node from its entry.
#include "engine/module_type.h"

#include <cstdlib>

#include "engine/engine.h"
#include "modules/processors/biquad.h"
#include "modules/processors/compressor.h"
#include "modules/processors/delays.h"
#include "modules/processors/graphic_eq.h"
#include "modules/processors/reverb.h"
#include "modules/processors/routing.h"
#include "modules/processors/shaper.h"
#include "modules/sources/envelope.h"
#include "modules/sources/lfo.h"
#include "modules/sources/noise.h"
#include "modules/sources/oscillator.h"
#include "modules/sources/sampler.h"
#include "modules/sources/waveguide.h"
#include "voices/voice_manager.h"
#include "voices/voice_modules.h"

namespace velmora {

namespace {

constexpr ModuleEntry kEmpty{nullptr, nullptr, kNoDescriptor, 0, nullptr};

constexpr ModuleEntry entry(const char* name, ProcessFn process, int inputCount, uint32_t memoryBytes = 0,
                            InitFn init = nullptr) {
    return ModuleEntry{name, process, inputCount, memoryBytes, init};
}

// The VoiceManager's sixteen voice slots.
constexpr uint32_t kVoiceMemoryBytes = kVoicesPerChannel * sizeof(Voice);

}  // namespace

// One entry per module type: name, process routine, input count, private
// memory, init routine. The Constant is no descriptor's type: its values
// live in the constant areas, one or two channels.
const ModuleEntry kModuleTable[kModuleSlots] = {
    /* 0 */ entry("Mul", processMul, 2),
    /* 1 */ entry("ChannelGate", processChannelGate, 2),
    /* 2 */ entry("VoiceManager", processVoiceManager, VmInputCount, kVoiceMemoryBytes),
    /* 3 */ entry("Mixer", processMixer, 32),
    /* 4 */ entry("VoiceAmp", processVoiceAmp, 2),
    /* 5 */ entry("Envelope", processEnvelope, 8),
    /* 6 */ entry("Lfo", processLfo, 7),
    /* 7 */ entry("Noise", processNoise, NoiseInputCount),
    /* 8 */ entry("Oscillator", processOscillator, 6),
    /* 9 */ entry("Waveguide", processWaveguide, 5, kDelayMemoryBytes),
    /* 10 */ entry("Shaper", processShaper, ShaperInputCount),
    /* 11 */ kEmpty,
    /* 12 */ entry("Biquad", processBiquad, BiquadInputCount),
    /* 13 */ kEmpty,
    /* 14 */ entry("GraphicEq", processGraphicEq, 12, kGraphicEqMemoryBytes, initGraphicEq),
    /* 15 */ entry("TunedDelay", processTunedDelay, TunedDelayInputCount, kDelayMemoryBytes),
    /* 16 */ entry("Echo", processEcho, EchoInputCount, kDelayMemoryBytes),
    /* 17 */ entry("Reverb", processReverb, ReverbInputCount, kDelayMemoryBytes),
    /* 18 */ entry("Compressor", processCompressor, CompressorInputCount),
    /* 19 */ kEmpty,
    /* 20 */ entry("DcBlocker", processDcBlocker, 1),
    /* 21 */ kEmpty,
    /* 22 */ entry("Controller", processController, 2),
    /* 23 */ entry("KeyTrack", processKeyTrack, 1),
    /* 24 */ entry("VelocityTrack", processVelocityTrack, 1),
    /* 25 */ entry("Crossfade", processCrossfade, 3),
    /* 26 */ entry("Add", processAdd, 2),
    /* 27 */ entry("Mul27", processMul, 2),
    /* 28 */ kEmpty,
    /* 29 */ entry("Clip", processClip, 2),
    /* 30 */ entry("Pan", processPan, 2),
    /* 31 */ entry("VoiceRandom", processVoiceRandom, 1),
    /* 32 */ kEmpty,
    /* 33 */ kEmpty,
    /* 34 */ kEmpty,
    /* 35 */ kEmpty,
    /* 36 */ entry("Sampler", processSampler, 6),
    /* 37 */ kEmpty,
    /* 38 */ kEmpty,
    /* 39 */ kEmpty,
    /* 40 */ kEmpty,
    /* 41 */ kEmpty,
    /* 42 */ kEmpty,
    /* 43 */ kEmpty,
    /* 44 */ kEmpty,
    /* 45 */ kEmpty,
    /* 46 */ kEmpty,
    /* 47 */ entry("Constant", processConstant, kNoDescriptor),
};

void setUpNode(Node& node, uint32_t type) {
    const ModuleEntry& entry = kModuleTable[type];
    node.process = entry.process;
    node.init = entry.init;
    // calloc maps large zero-filled blocks lazily, so a delay line only
    // becomes resident as far as it has been written.
    if (entry.memoryBytes != 0) node.buffer = std::calloc(1, entry.memoryBytes);
    if (entry.init != nullptr) entry.init(node);
}

}  // namespace velmora
