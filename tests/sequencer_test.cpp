// The song format's decoding, the event order and the per-block dispatch.
#include <gtest/gtest.h>

#include "sequencer/sequencer.h"
#include "sequencer/song_builder.h"
#include "support/test_support.h"

namespace velmora {
namespace {

// Runs a tick list through the whole pipeline (encode to a blob, split the blob into streams,
// build the event list) and reports any stage's error through a non-fatal expectation, so the
// caller still gets whatever event list was built.
std::vector<Event> decode(const std::vector<TickEvent>& ticks, double samplesPerTick) {
    std::vector<uint8_t> blob;
    std::string error;
    EXPECT_TRUE(encodeSong(ticks, samplesPerTick, blob, error)) << error;
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    EXPECT_TRUE(splitSongBlob(blob.data(), blob.size(), streams, error)) << error;
    EXPECT_TRUE(buildEventList(streams, events, error)) << error;
    // Every stream that is read is consumed to its end.
    for (int s = StreamCounts; s <= StreamValues; ++s) EXPECT_EQ(streams[s].position, streams[s].length) << s;
    return events;
}

// Expected times come from floor(tick * samplesPerTick); a note-off lands one frame earlier unless
// that would go below 0.
TEST(EventList, TimesOrderAndTheOneFrameAdvanceOfNoteOffs) {
    const double spt = samplesPerTickFor(128.0, 480.0);  // 43.06640625
    const std::vector<TickEvent> ticks = {
        {0, 2, NoteOff, 60, 0},           // at time 0 it stays at 0
        {480, 1, ControlChange, 7, 100},  // same time and channel as the notes below
        {480, 1, NoteOn, 64, 90},
        {0, 1, NoteOn, 60, 100},
        {480, 1, NoteOff, 60, 0},  // released one frame before the next note starts
        {100, 3, ControlChange, 2, 5},
        {100, 3, ControlChange, 2, 9},  // same controller, same time: list order kept
    };
    const std::vector<Event> events = decode(ticks, spt);
    // Each tick event becomes exactly one event.
    ASSERT_EQ(events.size(), ticks.size());
    struct Expected {
        uint32_t time;
        int32_t channel, kind, data1, data2;
    };
    // Sorted by time, then channel; at 20671 the note-on comes before the controller change that
    // precedes it in the input list.
    const Expected expected[] = {
        {0, 1, NoteOn, 60, 100},
        {0, 2, NoteOff, 60, 0},
        {4306, 3, ControlChange, 2, 5},  // floor(100 * 43.06640625)
        {4306, 3, ControlChange, 2, 9},
        {20670, 1, NoteOff, 60, 0},  // floor(480 * 43.06640625) - 1
        {20671, 1, NoteOn, 64, 90},
        {20671, 1, ControlChange, 7, 100},
    };
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].time, expected[i].time) << i;
        EXPECT_EQ(events[i].channel, expected[i].channel) << i;
        EXPECT_EQ(events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(events[i].data1, expected[i].data1) << i;
        EXPECT_EQ(events[i].data2, expected[i].data2) << i;
    }
    // The second of the two controller changes with the same time, channel and controller carries
    // order 1, the value that keeps their input order.
    EXPECT_EQ(events[3].order, 1u);
    // compareEvents acts as a strict less-than, so no event may compare below the one before it.
    for (size_t i = 1; i < events.size(); ++i) EXPECT_FALSE(compareEvents(events[i], events[i - 1]));
}

TEST(EventList, MalformedSongsAreRejected) {
    std::vector<uint8_t> good;
    std::string error;
    ASSERT_TRUE(encodeSong({{0, 0, NoteOn, 60, 100}, {480, 0, NoteOff, 60, 0}}, 43.06640625, good, error));
    struct Case {
        const char* name;
        void (*breakIt)(std::vector<uint8_t>&);
        const char* message;
    };
    // Each case corrupts one part of the good blob and names a substring the error message must
    // contain.
    const Case cases[] = {
        {"header cut", [](std::vector<uint8_t>& b) { b.resize(100); }, "length table"},
        {"stream cut", [](std::vector<uint8_t>& b) { b.pop_back(); }, "runs past the end"},
        // Stream 51 starts at 122: samplesPerTick (8 bytes), N (4), then counts.
        {"huge count", [](std::vector<uint8_t>& b) { b[122 + 12 + 3] = 0x7F; }, "more than 262144"},
        {"index beyond the delta table", [](std::vector<uint8_t>& b) { b[b.size() - 7] = 0x40; }, "names delta"},
        {"NaN samples per tick", [](std::vector<uint8_t>& b) { b[122 + 6] = 0xF8; b[122 + 7] = 0x7F; }, "samples per tick"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so corruptions never add up.
        std::vector<uint8_t> blob = good;
        c.breakIt(blob);
        SongStream streams[kSongStreams];
        std::vector<Event> events;
        std::string message;
        // The && skips buildEventList when splitting fails, so message holds the first stage's
        // error.
        const bool ok = splitSongBlob(blob.data(), blob.size(), streams, message) && buildEventList(streams, events, message);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    }
}

TEST(Dispatch, BlockWindowsAndControllerValues) {
    test::resetEngineState();
    // Fields are time, channel, controller, value, kind, order; the table stores value / 128 at
    // channel * 256 + controller, e.g. 127 / 128 = 0.9921875.
    std::vector<Event> events = {
        {0, 0, 2, 0, ControlChange, 0},  {15, 0, 3, 127, ControlChange, 0}, {16, 0, 4, 64, ControlChange, 0},
        {20, 0, 4, 1, ControlChange, 1}, {20, 0, 4, 2, ControlChange, 2}, {31, 5, 2, 0, ControlChange, 0},
    };
    // The cursor and the clock both start at 0; each dispatch covers the 16 frames from the clock
    // and then advances it.
    Sequencer s{events.data(), static_cast<uint32_t>(events.size()), 0, 0};
    dispatchBlock(s);  // frames 0..15
    EXPECT_EQ(gControllerTable[2], 0.0f);
    EXPECT_EQ(gControllerTable[3], 0.9921875f);
    EXPECT_EQ(gControllerTable[4], 0.0f) << "time clock + 16 belongs to the next block";
    // Only the events at 0 and 15 were taken.
    EXPECT_EQ(s.cursor, 2u);
    dispatchBlock(s);  // frames 16..31: the later value of one controller wins
    EXPECT_EQ(gControllerTable[4], 2.0f / 128.0f);
    // Channel 5, controller 2 sits at 5 * 256 + 2.
    EXPECT_EQ(gControllerTable[5 * 256 + 2], 0.0f);
    EXPECT_EQ(s.cursor, 6u);
    dispatchBlock(s);
    // The clock still advances by 16 when no events are left.
    EXPECT_EQ(s.clock, 48u);
    EXPECT_EQ(s.cursor, 6u);

    // An event already behind the clock is passed over, never dispatched.
    std::vector<Event> late = {{5, 1, 9, 64, ControlChange, 0}, {40, 1, 9, 32, ControlChange, 0}};
    // The clock starts at 32, so the event at 5 is already behind it and the one at 40 writes 32 /
    // 128 = 0.25.
    Sequencer t{late.data(), 2, 0, 32};
    dispatchBlock(t);
    EXPECT_EQ(gControllerTable[256 + 9], 0.25f);
}

}  // namespace
}  // namespace velmora
