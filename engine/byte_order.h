// Little-endian byte order, the order of every file velmora reads and writes
// (patches, songs, sample banks, WAV files): one reader and one writer for
// integers of any width, the same on every host whatever its own order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace velmora {

// The integer whose sizeof(T) bytes start at p, least significant first.
template <typename T>
T readLittleEndian(const uint8_t* p) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
    return static_cast<T>(v);
}

// Appends v's sizeof(T) bytes to out, least significant first.
template <typename T>
void putLittleEndian(std::vector<uint8_t>& out, T value) {
    static_assert(std::is_integral_v<T>);
    const auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes value's sizeof(T) bytes over the bytes at p, least significant first.
template <typename T>
void writeLittleEndian(uint8_t* p, T value) {
    static_assert(std::is_integral_v<T>);
    const auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t readU16(const uint8_t* p) { return readLittleEndian<uint16_t>(p); }
inline uint32_t readU32(const uint8_t* p) { return readLittleEndian<uint32_t>(p); }
inline void putU16(std::vector<uint8_t>& out, uint16_t v) { putLittleEndian(out, v); }
inline void putU32(std::vector<uint8_t>& out, uint32_t v) { putLittleEndian(out, v); }
inline void writeU32(uint8_t* p, uint32_t v) { writeLittleEndian(p, v); }

}  // namespace velmora
