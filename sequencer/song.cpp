// Decoding the song blob into the sorted event list.
#include "sequencer/song.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/byte_order.h"

namespace velmora {

namespace {

// Reads little-endian values from one stream; a read past the stream's end
// fails instead of reading beyond the blob.
class StreamReader {
public:
    explicit StreamReader(SongStream& s) : s_(s) {}
    bool bytes(void* out, uint32_t n) {
        if (s_.length - s_.position < n || s_.position > s_.length) return false;
        std::memcpy(out, s_.data + s_.position, n);
        s_.position += n;
        return true;
    }
    template <typename T>
    bool read(T& value) {
        uint8_t raw[sizeof(T)];
        if (!bytes(raw, sizeof(T))) return false;
        value = readLittleEndian<T>(raw);
        return true;
    }

private:
    SongStream& s_;
};

std::string endOf(int stream) { return "stream " + std::to_string(stream) + " ends before the song does"; }

// The tie-break for equal time and channel: NoteOff, then NoteOn, then
// ControlChange, so a note released at the tick another starts lets go first.
int kindRank(int32_t kind) { return kind == NoteOff ? 0 : kind == NoteOn ? 1 : 2; }

}  // namespace

bool splitSongBlob(const uint8_t* blob, size_t size, SongStream (&streams)[kSongStreams], std::string& error,
                   std::string* warning) {
    if (size < kSongHeaderBytes) {
        error = "the blob is " + std::to_string(size) + " bytes, shorter than its 122-byte length table";
        return false;
    }
    size_t offset = kSongHeaderBytes;
    for (int k = 0; k < kSongStreams; ++k) {
        const uint32_t length = readU16(blob + 2 * k);
        if (size - offset < length) {
            error = "stream " + std::to_string(k) + " (" + std::to_string(length) + " bytes) runs past the end of the blob";
            return false;
        }
        streams[k] = SongStream{blob + offset, length, 0};
        offset += length;
    }
    // Nothing reads past the last stream: bytes there are left alone, and the
    // caller may say so.
    if (warning != nullptr)
        *warning = offset != size ? std::to_string(size - offset) + " bytes after the last stream are ignored" : "";
    return true;
}

bool compareEvents(const Event& a, const Event& b) {
    if (a.time != b.time) return a.time < b.time;
    // Where the order is free we still need one total order: channels
    // ascending, and controllers of the same order by number. Neither choice
    // changes what is heard, since such events never touch the same state.
    if (a.channel != b.channel) return a.channel < b.channel;
    if (a.kind != b.kind) return kindRank(a.kind) < kindRank(b.kind);
    if (a.order != b.order) return a.order < b.order;
    return a.data1 < b.data1;
}

bool buildEventList(SongStream (&streams)[kSongStreams], std::vector<Event>& events, std::string& error) {
    events.clear();
    StreamReader counts(streams[StreamCounts]);
    uint64_t samplesPerTickBits = 0;
    uint32_t deltaCount = 0;
    if (!counts.read(samplesPerTickBits) || !counts.read(deltaCount)) {
        error = endOf(StreamCounts);
        return false;
    }
    const double samplesPerTick = std::bit_cast<double>(samplesPerTickBits);
    if (!std::isfinite(samplesPerTick) || samplesPerTick < 0.0 || samplesPerTick > 65536.0) {
        error = "samples per tick must be a number from 0 to 65536";
        return false;
    }
    if (deltaCount > kMaxDeltaEntries) {
        error = "the delta table has " + std::to_string(deltaCount) + " entries, more than 16384";
        return false;
    }
    std::vector<uint32_t> delta(deltaCount);
    StreamReader low(streams[StreamDeltaLow]), mid(streams[StreamDeltaMid]), high(streams[StreamDeltaHigh]);
    for (uint32_t i = 0; i < deltaCount; ++i) {
        uint8_t b0, b1, b2;
        if (!low.read(b0) || !mid.read(b1) || !high.read(b2)) {
            error = "the delta table streams end before entry " + std::to_string(i);
            return false;
        }
        delta[i] = b0 | (static_cast<uint32_t>(b1) << 8) | (static_cast<uint32_t>(b2) << 16);
    }
    StreamReader indices(streams[StreamDeltaIndex]), keys(streams[StreamKeys]),
        velocities(streams[StreamVelocities]), values(streams[StreamValues]);
    for (int32_t ch = 0; ch < 16; ++ch) {
        for (int list = 0; list < 2 + kControllersPerChannel; ++list) {
            uint32_t count = 0;
            if (!counts.read(count)) {
                error = endOf(StreamCounts);
                return false;
            }
            if (count > kMaxEvents - events.size()) {
                error = "the song holds more than 262144 events";
                return false;
            }
            uint32_t tickSum = 0;
            int32_t first = 0, second = 0;
            for (uint32_t j = 0; j < count; ++j) {
                uint16_t index = 0;
                if (!indices.read(index)) {
                    error = endOf(StreamDeltaIndex);
                    return false;
                }
                if (index >= deltaCount) {
                    error = "event " + std::to_string(events.size()) + " names delta " + std::to_string(index) +
                            " of a table of " + std::to_string(deltaCount);
                    return false;
                }
                tickSum += delta[index];  // wraps at 32 bits
                // Truncated toward zero; the low 32 bits are the time.
                uint32_t time = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(tickSum) * samplesPerTick));
                Event e{time, ch, 0, 0, 0, j};
                int8_t d1 = 0, d2 = 0;
                if (list == 0) {
                    if (!keys.read(d1)) {
                        error = endOf(StreamKeys);
                        return false;
                    }
                    if (!velocities.read(d2)) {
                        error = endOf(StreamVelocities);
                        return false;
                    }
                    first += d1;
                    second += d2;
                    e.data1 = first;
                    e.data2 = second;
                    e.kind = NoteOn;
                } else if (list == 1) {
                    if (!keys.read(d1)) {
                        error = endOf(StreamKeys);
                        return false;
                    }
                    first += d1;
                    e.data1 = first;
                    e.kind = NoteOff;
                    if (e.time != 0) e.time -= 1;  // a note lets go one frame early
                } else {
                    if (!values.read(d1)) {
                        error = endOf(StreamValues);
                        return false;
                    }
                    first += d1;
                    e.data1 = list - 2;
                    e.data2 = first;
                    e.kind = ControlChange;
                }
                events.push_back(e);
            }
        }
    }
    std::sort(events.begin(), events.end(), compareEvents);
    return true;
}

}  // namespace velmora
