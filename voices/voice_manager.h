// The per-channel polyphonic instrument and the note handlers.
#pragma once

#include <cstdint>

#include "engine/node.h"

namespace velmora {

void processVoiceManager(Node& node, int32_t clock);

// A channel has this many zones: key ranges, each with its voice template.
constexpr int kZones = 8;

// The VoiceManager's inputs. Zone z's template root is input
// VmInZoneTemplate + z: its word index is what the builder instantiates, and it
// is never pulled (so a shared manager may name per-voice templates). Zone z's
// key range is input VmInZoneRange + z, flags with the low key in bits 0-7 and
// the high key in bits 8-15, each a signed byte. The patch compiler, the
// validator and the manager itself all read this layout.
enum VoiceManagerInput : int {
    VmInZoneTemplate = 0,
    VmInZoneRange = VmInZoneTemplate + kZones,
    VmInPitch = VmInZoneRange + kZones,  // the channel's pitch offset, in keys / 128 as voices' key values
    VmInGlide = VmInPitch + 1,           // glide time; nonzero also makes the channel monophonic
    VmInputCount = VmInGlide + 1,
};

constexpr uint32_t keyRangeFlags(int low, int high) {
    return static_cast<uint32_t>((low & 0xFF) | ((high & 0xFF) << 8));
}
// The range of a zone that takes every key.
constexpr uint32_t kFullKeyRange = keyRangeFlags(0, 127);

void noteOn(int32_t channel, int32_t key, int32_t velocity);
void noteOff(int32_t channel, int32_t key, int32_t velocity);

// VoiceManager state words.
enum VoiceManagerWord : int {
    VmActiveCount = 0,
    VmPitchFactor = 1,
    VmGlideTime = 2,
    VmGlidePos = 3,
    VmGlideFrom = 4,
    VmGlideTo = 5,
    VmGlideKey = 6,
    VmHeldKeys = 7,    // 16 words
    VmHeldTimes = 23,  // 16 words
    VmPitchInput = 39,  // the pitch input's bits the pitch factor was last computed from
    VmPitchKept = 40,   // 1 when the factor was computed under downward rounding, so kept; else 0
    VmZonesStudied = 41,  // bit z: zone z's template has been studied for filtering its voices together
    VmBatchBlocked = 42,  // 1 while a sounding voice's template forbids it, until a voice starts or retires
    VmBatchListed = 43,   // 1 while the list of the voices' batched filters is current, until a voice starts or retires
};

// Whether a channel's voices have their filters rendered together, several
// to an instruction, in the blocks where that gives the same bits as voice
// after voice. Tests turn it off to compare; true goes back to the default.
extern bool gVoiceBatching;
void allowVoiceBatching(bool allowed);
// How many filters have been rendered that way since the program started.
extern int64_t gFiltersRenderedTogether;
// And how many of their signal oscillators were rendered together first.
extern int64_t gOscillatorsRenderedTogether;

}  // namespace velmora
