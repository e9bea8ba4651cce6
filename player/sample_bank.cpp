// Placeholder sample bank until the GSM decoder lands: every slot stays empty.
#include "player/sample_bank.h"

#include <cstdlib>

namespace velmora {

SampleSlot* gSampleBank[kSampleSlots];

void clearSampleBank() {
    for (SampleSlot*& slot : gSampleBank) {
        if (slot != nullptr) {
            std::free(slot->frames);
            std::free(slot);
        }
        slot = nullptr;
    }
}

bool buildSampleBank(const uint8_t* /*data*/, size_t /*size*/, std::string& /*error*/) {
    clearSampleBank();
    return true;
}

}  // namespace velmora
