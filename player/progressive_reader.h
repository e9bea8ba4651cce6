// The audio device's view of the output buffer while the render thread is
// still filling it: frames the renderer has completed are played, frames it
// has not reached yet are played as silence and never heard later.
#pragma once

#include <cstdint>

#include "player/render.h"

namespace velmora {

class ProgressiveReader {
public:
    // buffer holds frameCount stereo frames; progress is published by the
    // render thread that fills it.
    ProgressiveReader(const int16_t* buffer, uint32_t frameCount, const RenderProgress& progress)
        : buffer_(buffer), frameCount_(frameCount), progress_(progress) {}

    // Fills out with the next frames of playback (stereo interleaved) and
    // advances by frames whatever the renderer's progress: the device's clock
    // never waits. Past the buffer's end it plays silence.
    void read(int16_t* out, uint32_t frames);

    // Frames played so far (counting silence played in place of late frames).
    uint64_t position() const { return position_; }

private:
    const int16_t* buffer_;
    uint32_t frameCount_;
    const RenderProgress& progress_;
    uint64_t position_ = 0;
};

}  // namespace velmora
