// The 48-slot module table, and the set-up of a new node from its entry.
#include "engine/module_type.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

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

// An empty slot: null name and routines, and an input count of kNoDescriptor, so isFilledSlot
// rejects it and namedInputOrder accepts only an empty name list for it.
constexpr ModuleEntry kEmpty{nullptr, nullptr, kNoDescriptor, 0, 0, nullptr};

// Traits, memory and init default to zero or null, so most rows in the table give only a name, a
// routine and an input count.
constexpr ModuleEntry entry(const char* name, ProcessFn process, int inputCount, uint32_t traits = 0,
                            uint32_t memoryBytes = 0, InitFn init = nullptr) {
    return ModuleEntry{name, process, inputCount, traits, memoryBytes, init};
}

// The VoiceManager's sixteen voice slots.
constexpr uint32_t kVoiceMemoryBytes = kVoicesPerChannel * sizeof(Voice);

}  // namespace

// One entry per module type: name, process routine, input count, traits,
// private memory, init routine. The Constant is no descriptor's type: its
// values live in the constant areas, one or two channels.
const ModuleEntry kModuleTable[kModuleSlots] = {
    /* 0 */ entry("Mul", processMul, OperandInputCount, PullsEveryInput),
    /* 1 */ entry("ChannelGate", processChannelGate, GateInputCount),
    /* 2 */ entry("VoiceManager", processVoiceManager, VmInputCount, 0, kVoiceMemoryBytes),
    /* 3 */ entry("Mixer", processMixer, MixerInputCount, PullsEveryInput),
    /* 4 */ entry("VoiceAmp", processVoiceAmp, VoiceAmpInputCount, PullsEveryInput),
    /* 5 */ entry("Envelope", processEnvelope, EnvInputCount, ReadsCurrentVoice),
    /* 6 */ entry("Lfo", processLfo, LfoInputCount, PullsEveryInput | DrawsRandom),
    /* 7 */ entry("Noise", processNoise, NoiseInputCount, PullsEveryInput | DrawsRandom),
    /* 8 */ entry("Oscillator", processOscillator, OscInputCount, PullsEveryInput | ReadsCurrentVoice),
    /* 9 */ entry("Waveguide", processWaveguide, WaveguideInputCount,
                 PullsEveryInput | ReadsCurrentVoice | WritesLinesInOrder, kDelayMemoryBytes),
    /* 10 */ entry("Shaper", processShaper, ShaperInputCount, PullsEveryInput),
    /* 11 */ kEmpty,
    /* 12 */ entry("Biquad", processBiquad, BiquadInputCount, PullsEveryInput),
    /* 13 */ kEmpty,
    /* 14 */ entry("GraphicEq", processGraphicEq, GraphicEqInputCount, PullsEveryInput,
                 kGraphicEqMemoryBytes, initGraphicEq),
    /* 15 */ entry("TunedDelay", processTunedDelay, TunedDelayInputCount,
                 PullsEveryInput | ReadsCurrentVoice | WritesLinesInOrder, kDelayMemoryBytes),
    /* 16 */ entry("Echo", processEcho, EchoInputCount,
                 PullsEveryInput | ReadsCurrentVoice | WritesLinesInOrder, kDelayMemoryBytes),
    /* 17 */ entry("Reverb", processReverb, ReverbInputCount, PullsEveryInput, kDelayMemoryBytes),
    /* 18 */ entry("Compressor", processCompressor, CompressorInputCount, PullsEveryInput),
    /* 19 */ kEmpty,
    /* 20 */ entry("DcBlocker", processDcBlocker, DcBlockerInputCount, PullsEveryInput),
    /* 21 */ kEmpty,
    /* 22 */ entry("Controller", processController, ControllerInputCount, ReadsWithoutPulling),
    /* 23 */ entry("KeyTrack", processKeyTrack, VoiceTrackInputCount, ReadsWithoutPulling | ReadsCurrentVoice),
    /* 24 */ entry("VelocityTrack", processVelocityTrack, VoiceTrackInputCount,
                  ReadsWithoutPulling | ReadsCurrentVoice),
    /* 25 */ entry("Crossfade", processCrossfade, CrossfadeInputCount, PullsEveryInput),
    /* 26 */ entry("Add", processAdd, OperandInputCount, PullsEveryInput),
    /* 27 */ entry("Mul27", processMul, OperandInputCount, PullsEveryInput),
    /* 28 */ kEmpty,
    /* 29 */ entry("Clip", processClip, ClipInputCount, PullsEveryInput),
    /* 30 */ entry("Pan", processPan, PanInputCount, PullsEveryInput),
    /* 31 */ entry("VoiceRandom", processVoiceRandom, VoiceRandomInputCount, DrawsRandom),
    /* 32 */ kEmpty,
    /* 33 */ kEmpty,
    /* 34 */ kEmpty,
    /* 35 */ kEmpty,
    /* 36 */ entry("Sampler", processSampler, SamplerInputCount, PullsEveryInput | ReadsCurrentVoice),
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

// type must be below kModuleSlots; it is used as the index without a check.
void setUpNode(Node& node, uint32_t type) {
    const ModuleEntry& entry = kModuleTable[type];
    node.process = entry.process;
    node.init = entry.init;
    // calloc maps large zero-filled blocks lazily, so a delay line only
    // becomes resident as far as it has been written.
    if ((entry.traits & WritesLinesInOrder) != 0) {
        // A WritesLinesInOrder module takes its memory from takeDelayMemory instead of a fresh
        // calloc, and its memoryBytes is not consulted. The engine clears only the counted frames
        // of such memory and reuses it for the next voice.
        node.buffer = takeDelayMemory();
    } else if (entry.memoryBytes != 0) {
        // Any other module that asks for memory gets memoryBytes of zero-filled memory. A zero
        // size leaves the buffer as the caller left it, null for a zero-filled node.
        node.buffer = std::calloc(1, entry.memoryBytes);
    }
    // The init routine runs last, so it already sees node.buffer in place and can set starting
    // values inside it.
    if (entry.init != nullptr) entry.init(node);
}

// Matches by routine, not by slot, so any slot that shares a routine and carries the trait counts.
// Empty slots have null routines and no traits, so a null routine gives false.
bool writesLinesInOrder(ProcessFn process) {
    for (const ModuleEntry& entry : kModuleTable)
        if (entry.process == process && (entry.traits & WritesLinesInOrder) != 0) return true;
    return false;
}

// The result maps input number to position in names. For example, with a count of 3 and names {2,
// 0, 1}, the loop sets order[2] = 0, order[0] = 1 and order[1] = 2, giving {1, 2, 0}.
std::vector<size_t> namedInputOrder(ModuleType type, const std::vector<int>& names) {
    const ModuleEntry& entry = kModuleTable[static_cast<size_t>(type)];
    // For the Constant and for empty slots, count is kNoDescriptor (-1). The vector then has size
    // zero, every name fails the range check, and an empty list returns an empty order.
    const int count = entry.inputCount;
    // This sentinel can never be a real position, because no names vector reaches size_t's
    // maximum.
    constexpr size_t kMissing = static_cast<size_t>(-1);
    std::vector<size_t> order(static_cast<size_t>(std::max(count, 0)), kMissing);
    // fail always throws, so each check below continues only when the input passed it.
    auto fail = [&](int k, const char* what) {
        // Empty slots have a null name, so the message names them as an empty slot instead.
        throw std::logic_error(std::string(entry.name != nullptr ? entry.name : "empty slot") + ": input " +
                               std::to_string(k) + " " + what);
    };
    for (size_t i = 0; i < names.size(); ++i) {
        const int k = names[i];
        if (k < 0 || k >= count) fail(k, "is not one of its inputs");
        // A repeated input number is caught here, at its second appearance in names.
        if (order[static_cast<size_t>(k)] != kMissing) fail(k, "is given twice");
        order[static_cast<size_t>(k)] = i;
    }
    // The check for missing inputs runs only after every name has passed the range and duplicate
    // checks. So with a count of 2 and names {0}, the error reports that input 1 is not given.
    for (int k = 0; k < count; ++k)
        if (order[static_cast<size_t>(k)] == kMissing) fail(k, "is not given");
    return order;
}

}  // namespace velmora
