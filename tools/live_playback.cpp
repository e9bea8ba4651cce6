// Takes rendered on their own thread and the device's reader that moves
// between them.
#include "tools/live_playback.h"

#include <algorithm>
#include <chrono>
#include <cstring>


namespace velmora::tool {

namespace {

// Blocks between two test-only pauses: 1,024 frames.
constexpr uint32_t kSlowdownBlocks = 64;

}  // namespace

Take::Take(PieceData piece, PlaySpan span, uint16_t audible)
    : piece_(std::move(piece)), span_(span), audible_(audible) {
    span_.to = std::min(span_.to, kOutputFrames);
    span_.from = std::min(span_.from, span_.to);
    samples_.assign(2 * static_cast<size_t>(span_.to), 0);
}

Take::~Take() { cancel(); }

void Take::start() { worker_ = std::thread([this] { renderAll(); }); }

void Take::cancel() {
    cancelled_.store(true, std::memory_order_relaxed);
    if (worker_.joinable()) worker_.join();
}

void Take::renderAll() {
    if (span_.from >= span_.to) {
        framesDone_.store(span_.to, std::memory_order_release);
        return;
    }
    SpanPlan plan;
    plan.begin = span_.from;
    plan.end = span_.to;
    plan.audible = audible_;
    uint32_t blocks = 0;
    // Each block is published as soon as it is stored, and the cancel flag
    // is looked at as often.
    const auto keep = [this, &blocks](const SpanBlock& block) {
        std::memcpy(samples_.data() + 2 * static_cast<size_t>(block.first), block.output,
                    block.count * 2 * sizeof(int16_t));
        framesDone_.store(block.first + block.count, std::memory_order_release);
        if (slowdownMicros != 0 && ++blocks % kSlowdownBlocks == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(slowdownMicros));
        return !cancelled_.load(std::memory_order_relaxed);
    };
    const auto goOn = [this](uint32_t blocksDone, uint32_t) {
        rendered_.store(blocksDone * kBlockFrames, std::memory_order_relaxed);
        return !cancelled_.load(std::memory_order_relaxed);
    };
    if (!renderSpan(piece_, plan, keep, error_, goOn) && !cancelled_.load(std::memory_order_relaxed))
        failed_.store(true, std::memory_order_release);
}

void LivePlayback::cue(const Take* take, uint32_t startFrame, std::optional<uint64_t> anchor) {
    std::lock_guard<std::mutex> hold(cueLock_);
    cue_ = Cue{take, startFrame, anchor};
}

bool LivePlayback::cuePending() const {
    std::lock_guard<std::mutex> hold(cueLock_);
    return cue_.has_value();
}

void LivePlayback::takeCue() {
    std::unique_lock<std::mutex> hold(cueLock_, std::try_to_lock);
    if (!hold.owns_lock() || !cue_) return;
    const Cue cue = *cue_;
    cue_.reset();
    uint64_t at = cue.start;
    // The frames heard since the anchor (none if the old take has looped
    // back past it in the meantime).
    if (cue.anchor && take_ != nullptr && at_ >= *cue.anchor) at += at_ - *cue.anchor;
    take_ = cue.take;
    at_ = std::min<uint64_t>(at, take_->span().to);
    stateNow_ = State::Buffering;
    current_.store(take_, std::memory_order_release);
}

void LivePlayback::read(int16_t* out, uint32_t frames) {
    takeCue();
    uint32_t filled = 0;
    if (take_ != nullptr && !paused()) {
        const PlaySpan& span = take_->span();
        while (filled < frames) {
            if (at_ >= span.to) {
                if (!span.loop || span.from >= span.to) {
                    stateNow_ = State::Ended;
                    break;
                }
                at_ = span.from;
            }
            // The acquire pairs with the render's release after each chunk:
            // every frame below it is written and never written again.
            const uint64_t done = take_->framesDone();
            if (stateNow_ == State::Buffering && done < std::min<uint64_t>(at_ + kPlaybackLeadFrames, span.to)) break;
            if (at_ >= done) {
                stateNow_ = State::Buffering;
                break;
            }
            stateNow_ = State::Playing;
            const uint64_t n = std::min<uint64_t>({frames - filled, done - at_, span.to - at_});
            std::memcpy(out + 2 * static_cast<size_t>(filled), take_->samples() + 2 * at_, n * 2 * sizeof(int16_t));
            filled += static_cast<uint32_t>(n);
            at_ += n;
        }
    }
    std::memset(out + 2 * static_cast<size_t>(filled), 0, static_cast<size_t>(frames - filled) * 2 * sizeof(int16_t));
    position_.store(at_, std::memory_order_release);
    state_.store(stateNow_, std::memory_order_release);
}

}  // namespace velmora::tool
