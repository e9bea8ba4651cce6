// One input of the renderer's fuzz target and of its regression test: a
// patch, a song and sample records in one blob, and the render that must
// survive whatever the loaders accept.
//
// Layout: u32 patch byte count, u32 song byte count (little-endian), the
// patch, the song, then the sample records (the rest). Counts that overrun
// the blob are cut to what is there, so every blob splits into some piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "player/render.h"
#include "player/sample_bank.h"
#include "player/startup.h"

namespace velmora::fuzz {

constexpr size_t kRenderInputHeader = 8;
// A few dozen blocks: 768 frames, enough for every node to run its block
// path many times, for events in the first ticks to land, and for short
// delay lines to wrap.
constexpr uint32_t kFuzzRenderBlocks = 48;

inline uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline PieceData splitRenderInput(const uint8_t* data, size_t size) {
    PieceData piece;
    if (size < kRenderInputHeader) return piece;
    const uint8_t* at = data + kRenderInputHeader;
    size_t left = size - kRenderInputHeader;
    const size_t patchBytes = std::min<size_t>(readLe32(data), left);
    piece.patch.assign(at, at + patchBytes);
    at += patchBytes;
    left -= patchBytes;
    const size_t songBytes = std::min<size_t>(readLe32(data + 4), left);
    piece.song.assign(at, at + songBytes);
    at += songBytes;
    left -= songBytes;
    piece.samples.assign(at, at + left);
    return piece;
}

inline std::vector<uint8_t> joinRenderInput(const PieceData& piece) {
    std::vector<uint8_t> out;
    appendLe32(out, static_cast<uint32_t>(piece.patch.size()));
    appendLe32(out, static_cast<uint32_t>(piece.song.size()));
    out.insert(out.end(), piece.patch.begin(), piece.patch.end());
    out.insert(out.end(), piece.song.begin(), piece.song.end());
    out.insert(out.end(), piece.samples.begin(), piece.samples.end());
    return out;
}

// Starts a fresh engine, random seed and sample bank from the piece and
// renders kFuzzRenderBlocks blocks; nothing (an empty vector) when a loader
// refuses the piece. Everything is taken down afterwards, so the next piece
// starts from nothing left behind by this one.
inline std::vector<int16_t> renderFuzzPiece(const PieceData& piece) {
    auto player = std::make_unique<Player>();
    std::string error;
    std::vector<int16_t> out;
    if (startPlayer(*player, piece, error)) {
        out.resize(2 * static_cast<size_t>(kBlockFrames) * kFuzzRenderBlocks);
        renderBlocks(*player, out.data(), kFuzzRenderBlocks, nullptr);
    }
    shutdownEngine();
    clearSampleBank();
    return out;
}

}  // namespace velmora::fuzz
