// The sample bank: built-in GSM 06.10 records decoded once at start-up and
// resampled to 44,100 Hz, read by the Sampler while the piece renders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

constexpr int kSampleSlots = 64;
constexpr int kGsmBlockBytes = 65;
constexpr int kGsmBlockSamples = 320;

struct SampleSlot {
    int32_t frameCount;
    int16_t* frames;  // frameCount mono frames at 44,100 Hz
};

// Slot i holds record i; null where there is no record.
extern SampleSlot* gSampleBank[kSampleSlots];

// Decodes every record of a sample-record blob into the bank (after clearing
// it). Checks the records first: a count above 64, a rate of 0 or above
// 44,100, a byte count that is not whole 65-byte blocks, or data that ends
// before a record does is an error naming the record, and the bank stays
// empty.
bool buildSampleBank(const uint8_t* data, size_t size, std::string& error);
// Frees every slot.
void clearSampleBank();

}  // namespace velmora
