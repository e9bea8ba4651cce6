// The progressive reader: completed frames are copied, the rest is silence.
#include "player/progressive_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace velmora {

void ProgressiveReader::read(int16_t* out, uint32_t frames) {
    // The acquire pairs with the renderer's release after each block: every
    // frame below framesDone is fully written and is never written again.
    const uint64_t done = std::min<uint64_t>(progress_.framesDone.load(std::memory_order_acquire), frameCount_);
    const uint64_t ready = position_ < done ? std::min<uint64_t>(done - position_, frames) : 0;
    if (ready > 0) std::memcpy(out, buffer_ + 2 * position_, static_cast<size_t>(ready) * 2 * sizeof(int16_t));
    std::memset(out + 2 * ready, 0, static_cast<size_t>(frames - ready) * 2 * sizeof(int16_t));
    position_ += frames;
}

}  // namespace velmora
