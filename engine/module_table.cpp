// The 48-slot module table: process and init routine for every module type.
#include "engine/module_type.h"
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

constexpr ModuleEntry kEmpty{nullptr, nullptr, nullptr};

constexpr ModuleEntry entry(ProcessFn process, const char* name, InitFn init = nullptr) {
    return ModuleEntry{process, init, name};
}

}  // namespace

const ModuleEntry kModuleTable[kModuleSlots] = {
    /* 0 */ entry(processMul, "Mul"),
    /* 1 */ entry(processChannelGate, "ChannelGate"),
    /* 2 */ entry(processVoiceManager, "VoiceManager", initVoiceMemory),
    /* 3 */ entry(processMixer, "Mixer"),
    /* 4 */ entry(processVoiceAmp, "VoiceAmp"),
    /* 5 */ entry(processEnvelope, "Envelope"),
    /* 6 */ entry(processLfo, "Lfo"),
    /* 7 */ entry(processNoise, "Noise"),
    /* 8 */ entry(processOscillator, "Oscillator"),
    /* 9 */ entry(processWaveguide, "Waveguide", initDelayMemory),
    /* 10 */ entry(processShaper, "Shaper"),
    /* 11 */ kEmpty,
    /* 12 */ entry(processBiquad, "Biquad"),
    /* 13 */ kEmpty,
    /* 14 */ entry(processGraphicEq, "GraphicEq", initEqualiserMemory),
    /* 15 */ entry(processTunedDelay, "TunedDelay", initDelayMemory),
    /* 16 */ entry(processEcho, "Echo", initDelayMemory),
    /* 17 */ entry(processReverb, "Reverb", initDelayMemory),
    /* 18 */ entry(processCompressor, "Compressor"),
    /* 19 */ kEmpty,
    /* 20 */ entry(processDcBlocker, "DcBlocker"),
    /* 21 */ kEmpty,
    /* 22 */ entry(processController, "Controller"),
    /* 23 */ entry(processKeyTrack, "KeyTrack"),
    /* 24 */ entry(processVelocityTrack, "VelocityTrack"),
    /* 25 */ entry(processCrossfade, "Crossfade"),
    /* 26 */ entry(processAdd, "Add"),
    /* 27 */ entry(processMul, "Mul27"),
    /* 28 */ kEmpty,
    /* 29 */ entry(processClip, "Clip"),
    /* 30 */ entry(processPan, "Pan"),
    /* 31 */ entry(processVoiceRandom, "VoiceRandom"),
    /* 32 */ kEmpty,
    /* 33 */ kEmpty,
    /* 34 */ kEmpty,
    /* 35 */ kEmpty,
    /* 36 */ entry(processSampler, "Sampler"),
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
    /* 47 */ entry(processConstant, "Constant"),
};

}  // namespace velmora
