// The song format: a blob of 61 streams, decoded once into the sorted list of
// timed note and controller events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

constexpr int kSongStreams = 61;
constexpr int kSongHeaderBytes = 2 * kSongStreams;
constexpr int kControllersPerChannel = 34;  // the song can write controllers 0..33
constexpr uint32_t kMaxDeltaEntries = 16384;
constexpr uint32_t kMaxEvents = 262144;

// Streams the decoder reads.
enum SongStreamId : int {
    StreamCounts = 51,
    StreamDeltaLow = 52,
    StreamDeltaMid = 53,
    StreamDeltaHigh = 54,
    StreamDeltaIndex = 55,
    StreamKeys = 56,
    StreamVelocities = 57,
    StreamValues = 58,
};

struct SongStream {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t position = 0;
};

enum EventKind : int32_t { NoteOn = 0, NoteOff = 1, ControlChange = 2 };

struct Event {
    uint32_t time;  // output frame
    int32_t channel;
    int32_t data1;  // key, or controller number
    int32_t data2;  // velocity, 0, or controller value
    int32_t kind;
    uint32_t order;  // position within its own list
};
static_assert(sizeof(Event) == 24);

// Points the 61 streams into the blob. False with a message when the blob is
// shorter than its length table says. Bytes after the last stream are
// ignored; warning, when given, is set to a line that says how many there
// were (empty if none).
bool splitSongBlob(const uint8_t* blob, size_t size, SongStream (&streams)[kSongStreams],
                   std::string& error, std::string* warning = nullptr);

// Decodes and sorts every event. Every read is bounds-checked against its
// stream and the capacities, so a malformed song gives a message instead of
// reading outside the blob. Streams' positions advance as they are read.
bool buildEventList(SongStream (&streams)[kSongStreams], std::vector<Event>& events,
                    std::string& error);

// The total order used for the event list (true when a sorts before b).
bool compareEvents(const Event& a, const Event& b);

}  // namespace velmora
