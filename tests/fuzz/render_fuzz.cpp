// Fuzzes the renderer: every patch, song and set of sample records the
// loaders accept is started on a fresh engine and rendered for a few dozen
// blocks, and must not crash, leave its memory, trip UBSan or hang; a second
// fresh start must render the same bits, so every finding reproduces.
//
// The mutator knows the input's three parts (render_input.h): it mutates one
// part at a time, keeps the patch header's word count true to its bytes (the
// loader refuses any other), and now and then writes a hostile number (NaN,
// an infinity, a denormal, a huge or negative value, a random bit pattern)
// over a constant, the tempo or a constant-area bound. Cross-over swaps whole
// parts between two inputs.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "engine/wavetables.h"
#include "render_input.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using velmora::PieceData;
using velmora::fuzz::appendLe32;
using velmora::fuzz::joinRenderInput;
using velmora::fuzz::readLe32;
using velmora::fuzz::splitRenderInput;

constexpr size_t kPatchHeader = 16;

// Mutates bytes [from, end) of part with libFuzzer's own mutators, within a
// total of maxSize bytes.
void mutateTail(std::vector<uint8_t>& part, size_t from, size_t maxSize) {
    if (part.size() < from) part.resize(from);
    const size_t room = maxSize > from ? maxSize - from : 0;
    if (room == 0) return;
    const size_t size = std::min(part.size() - from, room);
    part.resize(from + room);
    const size_t n = LLVMFuzzerMutate(part.data() + from, size, room);
    part.resize(from + n);
}

void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t hostileBits(std::minstd_rand& rng) {
    static constexpr float kValues[] = {
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::denorm_min(), -1e-40f, 1e-45f, 0.0f, -0.0f,
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 3e9f, -3e9f, 2147483648.0f,
        4294967296.0f, 65536.0f, 1e6f, -1e6f, -1.0f, -0.5f, 1.0f, 0.99999994f, 1.0000001f, 16.0f, 127.0f,
        128.0f, 44100.0f, -128.0f,
    };
    switch (rng() % 4) {
        case 0: return static_cast<uint32_t>(rng()) ^ (static_cast<uint32_t>(rng()) << 16);  // any pattern
        case 1: return static_cast<uint32_t>(rng() % 0x10000);  // flag-sized integers
        default: return std::bit_cast<uint32_t>(kValues[rng() % std::size(kValues)]);
    }
}

// Overwrites a Constant (or the tempo or a constant-area bound) of the patch
// with a hostile value.
void hostileConstant(std::vector<uint8_t>& patch, std::minstd_rand& rng) {
    if (patch.size() < kPatchHeader) return;
    const uint32_t mono = readLe32(patch.data() + 4);
    const uint32_t stereo = readLe32(patch.data() + 8);
    const size_t words = (patch.size() - kPatchHeader) / 2;
    const uint32_t pick = static_cast<uint32_t>(rng() % 16);
    if (pick == 0) {
        putLe32(patch, 0, hostileBits(rng));  // tempo
        return;
    }
    if (pick == 1) {
        // A bound moved by a little, or the area swapped.
        const size_t field = 4 + 4 * (rng() % 2);
        putLe32(patch, field, readLe32(patch.data() + field) + static_cast<uint32_t>(static_cast<int>(rng() % 9) - 4));
        return;
    }
    // A word inside the constant areas, taken as the start of a float.
    if (mono >= words) return;
    const size_t word = mono + rng() % (words - mono);
    const size_t first = word < stereo ? mono + ((word - mono) & ~size_t{1}) : stereo + ((word - stereo) & ~size_t{1});
    if (first + 1 >= words) return;
    const uint32_t bits = hostileBits(rng);
    const size_t at = kPatchHeader + 2 * first;
    putLe32(patch, at, bits);
}

}  // namespace

// The wavetables are the same for every engine and take seconds to build in
// this instrumented build: built once, before the per-input time limit runs.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmora::buildWavetables();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const PieceData piece = splitRenderInput(data, size);
    const std::vector<int16_t> first = velmora::fuzz::renderFuzzPiece(piece);
    if (first.empty()) return -1;  // refused by a loader: not worth keeping
    if (velmora::fuzz::renderFuzzPiece(piece) != first) __builtin_trap();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand rng(seed);
    PieceData piece = splitRenderInput(data, size);
    const size_t budget = maxSize > velmora::fuzz::kRenderInputHeader ? maxSize - velmora::fuzz::kRenderInputHeader : 0;
    switch (rng() % 20) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: {
            // The patch's words; the header keeps announcing what is there.
            const size_t others = piece.song.size() + piece.samples.size();
            const size_t room = budget > others ? budget - others : 0;
            if (piece.patch.size() < kPatchHeader) piece.patch.resize(kPatchHeader);
            mutateTail(piece.patch, kPatchHeader, std::max(room, kPatchHeader));
            if (piece.patch.size() % 2 != 0) piece.patch.pop_back();
            putLe32(piece.patch, 12, static_cast<uint32_t>((piece.patch.size() - kPatchHeader) / 2));
            break;
        }
        case 8: case 9: case 10:
            hostileConstant(piece.patch, rng);
            break;
        case 11:
            // The header alone, count included.
            if (piece.patch.size() < kPatchHeader) piece.patch.resize(kPatchHeader);
            LLVMFuzzerMutate(piece.patch.data(), kPatchHeader, kPatchHeader);
            break;
        case 12: case 13: case 14: case 15: case 16: {
            const size_t rest = piece.patch.size() + piece.samples.size();
            mutateTail(piece.song, 0, budget > rest ? budget - rest : 0);
            break;
        }
        default: {
            const size_t rest = piece.patch.size() + piece.song.size();
            mutateTail(piece.samples, 0, budget > rest ? budget - rest : 0);
            break;
        }
    }
    const std::vector<uint8_t> out = joinRenderInput(piece);
    if (out.size() > maxSize) return size;  // no room: leave the input as it was
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned int seed) {
    std::minstd_rand rng(seed);
    PieceData a = splitRenderInput(data1, size1);
    const PieceData b = splitRenderInput(data2, size2);
    switch (rng() % 3) {
        case 0: a.patch = b.patch; break;
        case 1: a.song = b.song; break;
        default: a.samples = b.samples; break;
    }
    const std::vector<uint8_t> joined = joinRenderInput(a);
    if (joined.size() > maxOutSize) return 0;
    std::memcpy(out, joined.data(), joined.size());
    return joined.size();
}
