// Live playback for `velmora-tool play`: versions ("takes") of a piece, each
// rendered from frame 0 on a worker thread as fast as it goes, and the audio
// device's reader, which plays one take from a start frame to the end of its
// span (looping it if asked), pauses, and moves to a newer take at the same
// point in the music.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/span_render.h"
#include "player/startup.h"

namespace velmora::tool {

// What a take plays: frames [from, to), again from `from` when looping.
struct PlaySpan {
    uint32_t from = 0;
    uint32_t to = 0;
    bool loop = false;
};

// One version of the piece and its render. The engine is one global state,
// so at most one take renders at a time: cancel the last one before starting
// the next. Frames below framesDone() are complete and never change.
class Take {
public:
    // Renders the piece from frame 0 once start() is called and keeps the
    // frames of [span.from, span.to), with only the `audible` channels'
    // gates heard (bit n for channel n).
    Take(PieceData piece, PlaySpan span, uint16_t audible = kAllChannels);
    ~Take();  // cancels a render still running
    Take(const Take&) = delete;
    Take& operator=(const Take&) = delete;

    void start();
    // Stops the render where it is and waits for its thread; what is rendered
    // stays playable.
    void cancel();

    const PlaySpan& span() const { return span_; }
    // Indexed by the piece's frame; before span.from, silence.
    const int16_t* samples() const { return samples_.data(); }
    uint32_t framesDone() const { return framesDone_.load(std::memory_order_acquire); }
    // How far the render has got, also before the span starts (for showing
    // progress only).
    uint32_t framesRendered() const { return std::max(framesDone(), rendered_.load(std::memory_order_relaxed)); }
    bool finished() const { return framesDone() >= span_.to; }
    // True once start-up failed (the message is then in error()).
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const std::string& error() const { return error_; }

    // Test-only: microseconds of sleep after every 64 blocks, to make the
    // render slower than real time.
    uint32_t slowdownMicros = 0;

private:
    void renderAll();

    PieceData piece_;
    PlaySpan span_;
    uint16_t audible_;
    std::vector<int16_t> samples_;
    std::atomic<uint32_t> framesDone_{0};
    std::atomic<uint32_t> rendered_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> failed_{false};
    std::string error_;  // written before failed_ is set
    std::thread worker_;
};

// Frames of rendered lead that must lie ahead of the playback position before
// sound starts, and again after the render has fallen behind: a quarter of a
// second.
constexpr uint32_t kPlaybackLeadFrames = 11025;

// The device's view of the takes. read() runs on the device's thread and
// never blocks; everything else runs on the main thread.
class LivePlayback {
public:
    enum class State { Waiting, Playing, Buffering, Ended };

    // Fills `frames` stereo frames. Paused, waiting or ended it gives silence
    // and does not move; when the render has fallen behind it gives silence
    // until a lead is rendered again, so every frame heard is the take's
    // frame at its place, in order.
    void read(int16_t* out, uint32_t frames);

    // Plays `take` from startFrame at the device's next read. With an anchor
    // (a position of the take playing now, read from position()), the frames
    // played since that anchor are added to startFrame, so the music goes on
    // where it is when the switch happens.
    void cue(const Take* take, uint32_t startFrame, std::optional<uint64_t> anchor = std::nullopt);

    void setPaused(bool paused) { paused_.store(paused, std::memory_order_release); }
    bool paused() const { return paused_.load(std::memory_order_acquire); }

    // The take playing (null before the first cue is taken), the frame it is
    // at and the reader's state. The take stays valid until the main thread
    // cues another and sees it taken.
    const Take* current() const { return current_.load(std::memory_order_acquire); }
    uint64_t position() const { return position_.load(std::memory_order_acquire); }
    State state() const { return state_.load(std::memory_order_acquire); }
    // True while a cue has not yet been taken by the device.
    bool cuePending() const;

private:
    struct Cue {
        const Take* take;
        uint32_t start;
        std::optional<uint64_t> anchor;
    };
    void takeCue();

    mutable std::mutex cueLock_;  // the device only tries it, never waits
    std::optional<Cue> cue_;
    // Owned by the device's thread, published for the main thread.
    const Take* take_ = nullptr;
    uint64_t at_ = 0;
    State stateNow_ = State::Waiting;
    std::atomic<const Take*> current_{nullptr};
    std::atomic<uint64_t> position_{0};
    std::atomic<State> state_{State::Waiting};
    std::atomic<bool> paused_{false};
};

}  // namespace velmora::tool
