// A small cache for pure one-argument functions of a double, such as
// 2^x for a control value that holds still for many blocks. The result of
// such a function depends on the argument's bits and the rounding mode
// alone, so a cached result is exactly the bits a new call would give.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/rounding.h"

namespace velmora {

template <int Bits>
class FunctionMemo {
public:
    template <class Function>
    double operator()(double argument, Function function) {
        const uint64_t bits = std::bit_cast<uint64_t>(argument);
        const uint32_t mode = roundingModeKey() + 1;
        Entry& entry = entries_[(bits * 0x9E3779B97F4A7C15ull) >> (64 - Bits)];
        if (entry.roundingMode != mode || entry.argumentBits != bits) {
            entry.result = function(argument);
            entry.argumentBits = bits;
            entry.roundingMode = mode;
        }
        return entry.result;
    }

private:
    struct Entry {
        uint64_t argumentBits = 0;
        uint32_t roundingMode = 0;  // the rounding mode key plus one; 0 while never written
        double result = 0.0;
    };
    Entry entries_[1 << Bits];
};

}  // namespace velmora
