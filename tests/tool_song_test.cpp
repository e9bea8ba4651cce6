// Scores, MIDI files and songs: the events a score makes, the round trips
// score -> song -> events and MIDI -> song -> MIDI, the tempo map, the
// format's limits, and the errors of bad input.
#include <gtest/gtest.h>

#include <initializer_list>

#include "tools/song_tools.h"

namespace velmora {
namespace {

using tool::compileScore;

// Tests the song tools on events in tick form. compileScore turns score text into TickEvents and a
// tempo. tool::buildSong packs events into a song blob that tool::decodeSongTicks unpacks, and
// tool::readMidi and tool::writeMidi convert Standard MIDI Files. Expected lists are put in
// tool::sortTickEvents order with sorted and compared with same, which ignores note-off velocity,
// while show prints events for failure messages. The MIDI tests build files byte by byte with
// chunk, header and concat, starting from sampleMidi, and check both the events read and the
// messages for malformed and truncated files.
std::vector<TickEvent> sorted(std::vector<TickEvent> events) {
    tool::sortTickEvents(events);
    return events;
}

// Note-off velocities are not part of a song.
bool same(const std::vector<TickEvent>& x, const std::vector<TickEvent>& y) {
    // Events must match in order as well as in content; callers sort first when the order is not
    // fixed.
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const TickEvent& a = x[i];
        const TickEvent& b = y[i];
        if (a.tick != b.tick || a.channel != b.channel || a.kind != b.kind || a.data1 != b.data1 ||
            (a.kind != NoteOff && a.data2 != b.data2))
            return false;
    }
    return true;
}

// Prints one tick:channel/kind/data1/data2 entry per event, with the kind as its number.
std::string show(const std::vector<TickEvent>& events) {
    std::string s;
    for (const TickEvent& e : events)
        s += std::to_string(e.tick) + ":" + std::to_string(e.channel) + "/" + std::to_string(e.kind) + "/" +
             std::to_string(e.data1) + "/" + std::to_string(e.data2) + " ";
    return s;
}

// 480 ticks per beat: 1/2 is 240 ticks and 1/4 is 120.
constexpr const char* kScore = R"(tempo 120
pattern p
  vel 90
  c4 1/2                        # 0: key 60 for 240 ticks
  e4+g4 1/4 100                 # 240: a chord for 120 ticks
  r 1/4
  a4 1/4 hold 1                 # 480: sounds 480 ticks, the cursor moves 120
  cc 3 0..4 over 1/4 step 60t   # 600: 0, then 2 at 660, 4 at 720
end
channel 5
  play p x2 transpose 12 velocity -10
  rest 1
  play p stretch 2 velocity *0.5
end
)";

TEST(Score, PatternsRepeatTransposeAndVary) {
    std::vector<TickEvent> events;
    double tempo = 0;
    std::string error;
    ASSERT_TRUE(compileScore(kScore, "test.score", events, tempo, error)) << error;
    EXPECT_EQ(tempo, 120.0);
    // Every event is on channel 5; note-offs carry velocity 0, which same ignores anyway.
    auto on = [](uint32_t t, int key, int vel) { return TickEvent{t, 5, NoteOn, key, vel}; };
    // Velocity -10 turns 90 into 80 and 100 into 90; *0.5 gives 45 and 50.
    auto off = [](uint32_t t, int key) { return TickEvent{t, 5, NoteOff, key, 0}; };
    // Stretch 2 doubles note lengths and the cc step, so 60t becomes 120 ticks: 2880, 3000 and
    // 3120.
    auto cc = [](uint32_t t, int value) { return TickEvent{t, 5, ControlChange, 3, value}; };
    // The pattern is 600 ticks long (its cursor at the end). Two plays an
    // octave up with velocity -10, a beat of rest, then a play at half speed
    // and half velocity from tick 1680.
    std::vector<TickEvent> expected = {
        on(0, 72, 80),    off(240, 72),  on(240, 76, 90),  off(360, 76),  on(240, 79, 90),  off(360, 79),
        on(480, 81, 80),  off(960, 81),  cc(600, 0),       cc(660, 2),    cc(720, 4),
        on(600, 72, 80),  off(840, 72),  on(840, 76, 90),  off(960, 76),  on(840, 79, 90),  off(960, 79),
        on(1080, 81, 80), off(1560, 81), cc(1200, 0),      cc(1260, 2),   cc(1320, 4),
        on(1680, 60, 45), off(2160, 60), on(2160, 64, 50), off(2400, 64), on(2160, 67, 50), off(2400, 67),
        on(2640, 69, 45), off(3600, 69), cc(2880, 0),      cc(3000, 2),   cc(3120, 4),
    };
    // compileScore's output is compared as it comes, so it must already be in sortTickEvents
    // order.
    expected = sorted(expected);
    EXPECT_TRUE(same(events, expected)) << "got " << show(events) << "\nwant " << show(expected);
}

TEST(Score, SongKeepsEveryEventOfTheScore) {
    std::vector<TickEvent> events, decoded;
    double tempo = 0, decodedTempo = 0;
    std::string error;
    ASSERT_TRUE(compileScore(kScore, "test.score", events, tempo, error)) << error;
    std::vector<uint8_t> blob;
    // Score events go through the binary song and back, with the tempo recovered as a double.
    ASSERT_TRUE(tool::buildSong(events, tempo, blob, error)) << error;
    ASSERT_TRUE(tool::decodeSongTicks(blob.data(), blob.size(), decoded, decodedTempo, error)) << error;
    EXPECT_DOUBLE_EQ(decodedTempo, 120.0);
    // Order is kept as well, since same compares position by position.
    EXPECT_TRUE(same(decoded, events)) << show(decoded);
}

TEST(Score, ErrorsNameTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pattern a\n  c4 1\nend\n", "test.score:1: the score has no tempo line"},
        {"tempo 120\nchannel 0\n  play q\nend\n", "test.score:3: no pattern named 'q'"},
        {"tempo 120\npattern a\n  play a\nend\nchannel 0\n  play a\nend\n", "test.score:3: pattern 'a' plays itself"},
        {"tempo 120\nchannel 0\n  h4 1\nend\n", "test.score:3: 'h4' is not a note"},
        {"tempo 120\nchannel 0\n  c4 1/7\nend\n", "test.score:3: '1/7' beats is not a whole number of ticks"},
        {"tempo 120\npattern a\n  c9 1\nend\nchannel 0\n  play a transpose 12\nend\n",
         "test.score:6: transposing by 12 moves key 120 (line 3) outside 0..127"},
        {"tempo 120\nchannel 0\n  c4 1 128\nend\n", "test.score:3: velocity must be 1..127"},
        {"tempo 120\nchannel 0\n  cc 34 1\nend\n", "test.score:3: controller must be 0..33"},
        {"tempo 120\npattern a\n  c4 1\n", "test.score:3: pattern 'a' is not closed with 'end'"},
        {"tempo 120\nchannel 16\nend\n", "test.score:2: channel 16 is outside 0..15"},
        {"tempo 120\nchannel 0\n  play a x0\nend\npattern a\n  c4 1\nend\n", "test.score:3: a pattern is played at least once"},
    };
    // compileScore must refuse each source, and the error must contain its message.
    for (const auto& [source, message] : cases) {
        std::vector<TickEvent> events;
        double tempo = 0;
        std::string error;
        EXPECT_FALSE(compileScore(source, "test.score", events, tempo, error)) << source;
        EXPECT_NE(error.find(message), std::string::npos) << "got \"" << error << "\" for\n" << source;
    }
}

TEST(SongLimits, WhatTheFormatCannotHoldIsAnError) {
    std::string error;
    std::vector<uint8_t> blob;
    // At 120 bpm a tick is 45.9375 frames: tick 302,400 is frame 13,891,500,
    // the first one past the output buffer.
    EXPECT_TRUE(tool::buildSong({{302399, 0, NoteOn, 60, 100}}, 120.0, blob, error)) << error;
    // 13,891,500 frames / 44,100 = 315 seconds, the length named in the error.
    EXPECT_FALSE(tool::buildSong({{302400, 0, NoteOn, 60, 100}}, 120.0, blob, error));
    EXPECT_NE(error.find("beyond the end of the 315-second piece"), std::string::npos) << error;
    // 16,385 distinct increments (1, 2, ..., 16385) do not fit the table; a
    // fast tempo keeps them inside the piece.
    std::vector<TickEvent> events;
    uint32_t tick = 0;
    // Each delta is one more than the last, so no increment repeats; the last tick is 16385 x
    // 16386 / 2 = 134,242,305.
    for (uint32_t i = 1; i <= 16385; ++i) events.push_back({tick += i, 0, ControlChange, 1, 0});
    // At 100,000 bpm a tick is 0.055125 frames, so the last event lands near frame 7,400,107, well
    // inside the 315 s limit; only the table size can fail.
    EXPECT_FALSE(tool::buildSong(events, 100000.0, blob, error));
    EXPECT_NE(error.find("more than 16384"), std::string::npos) << error;
    // With 16,384 increments the song builds, which puts the limit exactly at 16,384.
    events.pop_back();
    EXPECT_TRUE(tool::buildSong(events, 100000.0, blob, error)) << error;
}

// ---------------------------------------------------------------- MIDI

std::vector<uint8_t> chunk(const char* id, const std::vector<uint8_t>& body, uint32_t declared = 0xFFFFFFFF) {
    // A four-byte id, a big-endian 32-bit length, then the body. declared replaces the length to
    // make a header that lies, and 0xFFFFFFFF means use the body's real size.
    std::vector<uint8_t> out(id, id + 4);
    const uint32_t n = declared == 0xFFFFFFFF ? static_cast<uint32_t>(body.size()) : declared;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The MThd body holds format, track count and ticks per beat, each as 16-bit big-endian.
std::vector<uint8_t> header(uint16_t format, uint16_t tracks, uint16_t division) {
    return chunk("MThd", {static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format), static_cast<uint8_t>(tracks >> 8),
                          static_cast<uint8_t>(tracks), static_cast<uint8_t>(division >> 8), static_cast<uint8_t>(division)});
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Format 1 at 96 ticks per beat: a tempo track (120 bpm, then 60 bpm from
// file tick 192) and a track with running status, a note-off velocity, a
// zero-velocity note-on, sysex, text, controllers above 33 and pitch bend.
std::vector<uint8_t> sampleMidi() {
    // The delta 0x81 0x40 is the variable-length number (1 << 7) + 64 = 192.
    const std::vector<uint8_t> tempoTrack = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,   // 500,000 us
                                             0x81, 0x40, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,  // +192: 1,000,000 us
                                             0x00, 0xFF, 0x2F, 0x00};
    // Each 0x60 delta is 96 file ticks, one beat at this division.
    const std::vector<uint8_t> notes = {
        0x00, 0x91, 60, 100,              // tick 0: ch 1 key 60
        0x00, 64, 90,                     // running status: key 64
        0x60, 0x81, 60, 50,               // 96: note-off with velocity 50
        0x00, 0x91, 64, 0,                // 96: note-on velocity 0 = off
        0x00, 0xF0, 0x03, 1, 2, 0xF7,     // sysex
        0x00, 0xFF, 0x01, 0x04, 't', 'e', 'x', 't',
        0x60, 0xB2, 7, 127,               // 192: ch 2 controller 7
        0x00, 40, 5,                      // running status: controller 40, not part of a song
        0x60, 0xB2, 33, 1,                // 288: controller 33
        0x60, 0xE0, 0, 64,                // 384: pitch bend, ignored
        0x60, 0x93, 70, 80,               // 480: ch 3 key 70
        0x60, 0x83, 70, 0,                // 576
        0x00, 0xFF, 0x2F, 0x00};
    // Format 1, two tracks, 96 ticks per beat.
    return concat({header(1, 2, 96), chunk("MTrk", tempoTrack), chunk("MTrk", notes)});
}

TEST(Midi, ReadsNotesControllersAndTheTempoMap) {
    const std::vector<uint8_t> file = sampleMidi();
    std::vector<TickEvent> events;
    double tempo = 0;
    std::string error;
    ASSERT_TRUE(tool::readMidi(file.data(), file.size(), events, tempo, error)) << error;
    // The tempo returned is the first one; later changes are folded into the tick values, and
    // sysex, text, controller 40 and pitch bend yield no event.
    EXPECT_DOUBLE_EQ(tempo, 120.0);
    // Up to file tick 192, 96 file ticks are one beat of 480; after the
    // change to 60 bpm a file beat lasts two beats of the first tempo:
    // 288 -> 960 + 960, 480 -> 960 + 3 * 960, 576 -> 4800.
    const std::vector<TickEvent> expected = sorted({
        {0, 1, NoteOn, 60, 100},
        {0, 1, NoteOn, 64, 90},
        {480, 1, NoteOff, 60, 0},
        {480, 1, NoteOff, 64, 0},
        {960, 2, ControlChange, 7, 127},
        {1920, 2, ControlChange, 33, 1},
        {3840, 3, NoteOn, 70, 80},
        {4800, 3, NoteOff, 70, 0},
    });
    // same ignores note-off velocity, and readMidi's order is not assumed, hence sorting both
    // sides.
    EXPECT_TRUE(same(sorted(events), expected)) << show(sorted(events));
}

TEST(Midi, SongRoundTripKeepsEveryEvent) {
    const std::vector<uint8_t> file = sampleMidi();
    std::vector<TickEvent> first, decoded, second;
    double tempo = 0, songTempo = 0, secondTempo = 0;
    std::string error;
    ASSERT_TRUE(tool::readMidi(file.data(), file.size(), first, tempo, error)) << error;
    std::vector<uint8_t> blob;
    ASSERT_TRUE(tool::buildSong(first, tempo, blob, error)) << error;
    ASSERT_TRUE(tool::decodeSongTicks(blob.data(), blob.size(), decoded, songTempo, error)) << error;
    // writeMidi works from the decoded song, and the file is read again; every event must survive
    // both trips, up to note-off velocity.
    const std::vector<uint8_t> written = tool::writeMidi(decoded, songTempo);
    ASSERT_TRUE(tool::readMidi(written.data(), written.size(), second, secondTempo, error)) << error;
    EXPECT_DOUBLE_EQ(secondTempo, 120.0);
    EXPECT_TRUE(same(sorted(second), sorted(first))) << show(sorted(second));
}

TEST(Midi, MalformedFilesAreRejectedWithAMessage) {
    const std::vector<uint8_t> end = {0x00, 0xFF, 0x2F, 0x00};
    // The header ends at byte 14 (8 bytes of chunk header, 6 of body), so the track chunk starts
    // there and its data at 22. The delta FF FF FF FF 7F runs to five bytes, too long for a
    // variable-length number. A division with its high bit set, 0xE728, is SMPTE.
    const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not a Standard MIDI File"},
        {concat({header(2, 1, 96), chunk("MTrk", end)}), "MIDI format 2 is not supported"},
        {concat({header(0, 1, 0xE728), chunk("MTrk", end)}), "SMPTE time division is not supported"},
        {concat({header(0, 1, 96), chunk("MTrk", end, 100)}), "truncated chunk 'MTrk' at byte 14: declares 100 bytes, 4 remain"},
        {concat({header(0, 1, 96), chunk("MTrk", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 1})}),
         "bad variable-length number (delta time) at byte 22"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 60, 100})}), "running status without a previous status byte"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x01, 0x10, 'a', 'b'})}), "meta event of 16 bytes"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 60, 0x90})}), "data byte above 127"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 60})}), "event data runs past the end of its chunk"},
        {concat({header(1, 2, 96), chunk("MTrk", end)}), "track 1 of 2 is missing"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0x90, 60, 1, 0x00})}), "event runs past the end of its chunk at byte 27"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x51, 0x02, 1, 2})}), "tempo event of length 2"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0, 0, 0})}), "tempo event of 0 microseconds"},
        {concat({chunk("MThd", {0, 0, 0, 1, 0, 96}, 3), chunk("MTrk", end)}), "bad MThd length 3"},
        {concat({chunk("MThd", {0, 0, 0, 1, 0, 96}, 100), chunk("MTrk", end)}), "bad MThd length 100"},
        {concat({header(0, 1, 0), chunk("MTrk", end)}), "the time division is 0 ticks per beat"},
        {concat({header(0, 2, 96), chunk("MTrk", end), chunk("MTrk", end)}), "exactly one track, this one declares 2"},
        {concat({header(0, 1, 96), chunk("XFIR", {1, 2}, 50), chunk("MTrk", end)}), "truncated chunk 'XFIR' at byte 14"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01})}),
         "bad variable-length number (meta event length)"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0xF0, 0x10, 1, 2})}), "sysex event of 16 bytes"},
        {concat({header(0, 1, 96), chunk("MTrk", {0x00, 0xF2, 1, 2})}), "unexpected system message 0xf2"},
    };
    // Each case must fail, and the error must contain its message.
    for (const auto& [file, message] : cases) {
        std::vector<TickEvent> events;
        double tempo = 0;
        std::string error;
        EXPECT_FALSE(tool::readMidi(file.data(), file.size(), events, tempo, error)) << message;
        EXPECT_NE(error.find(message), std::string::npos) << "got \"" << error << "\", want \"" << message << "\"";
    }
}

// Every prefix of a valid file (tracks cut anywhere, a track missing) is
// refused with a message; none is read past its end.
TEST(Midi, EveryTruncationIsRejectedWithAMessage) {
    // Prefixes of every length from 0 to one byte short of the full file.
    const std::vector<uint8_t> file = sampleMidi();
    for (size_t cut = 0; cut < file.size(); ++cut) {
        std::vector<TickEvent> events;
        double tempo = 0;
        std::string error;
        const std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<long>(cut));
        EXPECT_FALSE(tool::readMidi(prefix.data(), prefix.size(), events, tempo, error)) << cut;
        EXPECT_FALSE(error.empty()) << cut;
    }
}

}  // namespace
}  // namespace velmora
