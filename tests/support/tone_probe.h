// Measures a processor's steady-state response to a sine: feeds the tone into
// a hand-written source node block by block, lets the transient die, then
// projects the output onto the tone over a window of whole cycles.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/node.h"
#include "support/test_support.h"

namespace velmora::test {

struct ToneLevels {
    double left;
    double right;
};

class ToneProbe {
public:
    static constexpr double kSampleRate = 44100.0;

    ToneProbe(Node& node, Node& source) : node_(node), source_(source) {}

    // Output amplitude per channel at hz, for an input of the given amplitude
    // on each channel. The window is one second, so an integer frequency
    // fits a whole number of cycles and the projection is exact. The tone's
    // phase restarts every second, so hz must be a whole number.
    ToneLevels measure(double hz, double inputLeft, double inputRight, int settleBlocks = 2757,
                       int windowBlocks = 2756) {
        double sinL = 0, cosL = 0, sinR = 0, cosR = 0;
        for (int b = 0; b < settleBlocks + windowBlocks; ++b) {
            for (int i = 0; i < kBlockFrames; ++i) {
                const double s = std::sin(phase(frame_ + i, hz));
                source_.out[i] = {static_cast<float>(inputLeft * s), static_cast<float>(inputRight * s)};
            }
            renderBlock(node_, clock_);
            if (b >= settleBlocks) {
                for (int i = 0; i < kBlockFrames; ++i) {
                    const double p = phase(frame_ + i, hz);
                    sinL += node_.out[i].left * std::sin(p);
                    cosL += node_.out[i].left * std::cos(p);
                    sinR += node_.out[i].right * std::sin(p);
                    cosR += node_.out[i].right * std::cos(p);
                }
            }
            frame_ += kBlockFrames;
            clock_ += kBlockFrames;
        }
        const double frames = static_cast<double>(windowBlocks) * kBlockFrames;
        return {2.0 * std::hypot(sinL, cosL) / frames, 2.0 * std::hypot(sinR, cosR) / frames};
    }

    // Renders blocks of a constant input and returns the last output frame.
    Frame settle(Frame input, int blocks) {
        for (int b = 0; b < blocks; ++b) {
            for (Frame& f : source_.out) f = input;
            renderBlock(node_, clock_);
            frame_ += kBlockFrames;
            clock_ += kBlockFrames;
        }
        return node_.out[kBlockFrames - 1];
    }

    int32_t clock() const { return clock_; }

private:
    static double phase(int64_t frame, double hz) {
        return 2.0 * std::numbers::pi * hz * static_cast<double>(frame % 44100) / kSampleRate;
    }

    Node& node_;
    Node& source_;
    int64_t frame_ = 0;
    int32_t clock_ = kBlockFrames;
};

}  // namespace velmora::test
