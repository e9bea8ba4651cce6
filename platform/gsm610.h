// GSM 06.10 full-rate codec (RPE-LTP, 13 kbit/s) in the WAVE_FORMAT_GSM610
// layout: each 65-byte block holds two 160-sample frames (320 samples). The
// sample bank decodes its built-in records with it; the tools encode with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

constexpr size_t kGsm610BlockBytes = 65;
constexpr size_t kGsm610BlockSamples = 320;
constexpr size_t kGsm610FrameSamples = 160;

// The 76 parameters of one codec frame, each in its transmitted (unsigned)
// range: larc 6,6,5,5,4,4,3,3 bits; per sub-frame the lag nc 7 bits, the
// gain index bc 2, the grid position mc 2, the block maximum xmaxc 6 and the
// thirteen pulses xmc 3 bits each.
struct Gsm610Frame {
    uint8_t larc[8];
    struct SubFrame {
        uint8_t nc;
        uint8_t bc;
        uint8_t mc;
        uint8_t xmaxc;
        uint8_t xmc[13];
    } sub[4];
};

// Everything the decoder carries from one frame to the next. A value-
// initialised state is the codec's reset state.
struct Gsm610DecoderState {
    int16_t residualHistory[120] = {};  // reconstructed residual, oldest first
    int16_t synthesis[9] = {};          // short-term synthesis lattice
    int16_t previousLarpp[8] = {};      // decoded log-area ratios of the last frame
    int16_t previousLag = 40;           // last valid long-term lag
    int16_t deemphasis = 0;             // de-emphasis filter memory
};

// Everything the encoder carries from one frame to the next.
struct Gsm610EncoderState {
    int16_t offsetInput = 0;            // offset compensation: last scaled input
    int32_t offsetOutput = 0;           // offset compensation: output memory (Q15)
    int16_t preemphasis = 0;            // pre-emphasis memory
    int16_t analysis[8] = {};           // short-term analysis lattice
    int16_t residualHistory[120] = {};  // reconstructed residual, oldest first
    int16_t previousLarpp[8] = {};
};

// One frame of 160 samples each way. Parameters out of their bit ranges are
// masked to them, so any frame value decodes without leaving its buffers.
void decodeGsm610Frame(Gsm610DecoderState& state, const Gsm610Frame& frame, int16_t* samples160);
void encodeGsm610Frame(Gsm610EncoderState& state, const int16_t* samples160, Gsm610Frame& frame);

// The two frames of a 65-byte block: 260 bits each, packed least significant
// bit first, the first frame in bits 0..259 of the block.
void unpackGsm610Block(const uint8_t* block65, Gsm610Frame frames[2]);
void packGsm610Block(const Gsm610Frame frames[2], uint8_t* block65);

// Decodes byteCount / 65 whole blocks (a trailing partial block is ignored)
// into 320 samples each, with one decoder state carried across all blocks.
std::vector<int16_t> decodeGsm610(const uint8_t* data, size_t byteCount);

// Encodes samples into whole blocks; the last block is padded with silence.
std::vector<uint8_t> encodeGsm610(const int16_t* samples, size_t count);

}  // namespace velmora
