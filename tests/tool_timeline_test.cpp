// Musical time and names: section marks in the score, the time forms and the
// frames they resolve to (checked against where the song decoder puts notes),
// channel names in patch text and channel lists.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "player/render.h"
#include "sequencer/song.h"
#include "support/named_patch.h"
#include "tools/patch_text.h"
#include "tools/piece_inputs.h"
#include "tools/timeline.h"

namespace velmora {
namespace {

using tool::SectionMark;
using tool::Timeline;

// Compiles the score and builds a timeline from its tempo and section marks, dropping the note
// events; a failed compile is recorded without stopping the test, and a timeline is still returned
// from whatever tempo and marks were left.
Timeline scoreTimeline(const std::string& text) {
    std::vector<TickEvent> events;
    std::vector<SectionMark> marks;
    double tempo = 0;
    std::string error;
    EXPECT_TRUE(tool::compileScore(text, "t.score", events, tempo, error, &marks)) << error;
    return Timeline::fromScore(tempo, marks);
}

TEST(Sections, MarksComeInOrderOfPositionWithTheirSpans) {
    const Timeline t = scoreTimeline(R"(tempo 120
section drop at bar 8.2
section intro at bar 0   # comments and any order
section build at bar 4
)");
    // The marks are written out of order in the score, yet the sections must come back sorted by
    // position.
    ASSERT_EQ(t.sections().size(), 3u);
    // At 120 bpm a bar is exactly 2 s (88,200 frames).
    const struct {
        const char* name;
        uint32_t bar, beat, begin, end;
    } expected[] = {{"intro", 0, 0, 0, 352800}, {"build", 4, 0, 352800, 749700}, {"drop", 8, 2, 749700, kOutputFrames}};
    for (size_t i = 0; i < 3; ++i) {
        const tool::Section& s = t.sections()[i];
        EXPECT_EQ(s.name, expected[i].name);
        EXPECT_EQ(s.bar, expected[i].bar);
        EXPECT_EQ(s.beat, expected[i].beat);
        EXPECT_EQ(s.begin, expected[i].begin) << s.name;
        EXPECT_EQ(s.end, expected[i].end) << s.name;
    }
    // 20,000 frames past the start of beat 2 is still within that beat, which is 22,050 frames
    // long, so it reads as bar 8.2.
    EXPECT_EQ(t.describe(749700 + 20000), "bar 8.2 (drop)");
    EXPECT_EQ(t.describe(100), "bar 0.0 (intro)");
}

TEST(Sections, BadMarksNameTheLine) {
    const struct {
        const char* score;
        const char* message;
    } cases[] = {
        {"tempo 120\nsection a at 4\n", "t.score:2: a section mark reads: section NAME at bar N[.BEAT]"},
        {"tempo 120\nsection a at bar 4 now\n", "t.score:2: a section mark reads"},
        {"tempo 120\nsection 4a at bar 4\n", "t.score:2: section name '4a' is not a name"},
        {"tempo 120\nsection bar at bar 4\n", "t.score:2: 'bar' cannot name a section"},
        {"tempo 120\nsection a at bar 4.4\n", "t.score:2: the beat of a bar is 0..3"},
        {"tempo 120\nsection a at bar -1\n", "t.score:2: bar numbers count from 0"},
        {"tempo 120\nsection a at bar x\n", "t.score:2: expected a bar number"},
        {"tempo 120\nsection a at bar 1\nsection a at bar 2\n", "t.score:3: section 'a' is marked twice (lines 2 and 3)"},
        {"tempo 120\nsection a at bar 2\nsection b at bar 2.0\n", "t.score:3: sections 'a' and 'b' start at the same place"},
        // 315 s is 157.5 bars at 120 bpm.
        {"tempo 120\nsection late at bar 157.2\n", "t.score:2: section 'late' lies beyond the end of the 315-second piece"},
        {"tempo 120\npattern p\nsection a at bar 1\nend\n", "t.score:3: 'section' inside pattern 'p'"},
    };
    for (const auto& c : cases) {
        std::vector<TickEvent> events;
        std::vector<SectionMark> marks;
        double tempo = 0;
        std::string error;
        EXPECT_FALSE(tool::compileScore(c.score, "t.score", events, tempo, error, &marks)) << c.score;
        // rfind with position 0 is a prefix test: the error must start with the expected text and
        // may carry more after it.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error;
    }
}

// Bars resolve to the frame a note placed there starts on, at tempos whose
// samples per tick are not exact too.
TEST(Timeline, BarsAndSectionsLandOnTheirNotes) {
    // These tempos include ones whose samples per tick are not whole, so any rounding in the
    // timeline must match the song builder's.
    for (const char* tempo : {"97", "128", "133.7"}) {
        // With four beats to a bar, "at 13" is bar 3 beat 1 and "at 104" is bar 26 beat 0. The
        // verse section starts exactly where the first note starts.
        const std::string score = std::string("tempo ") + tempo + R"(
section verse at bar 3.1
channel 2
  at 13
  c4 1
  at 104
  e4 1/2
end
)";
        std::vector<TickEvent> ticks;
        std::vector<SectionMark> marks;
        std::vector<uint8_t> blob;
        double bpm = 0;
        std::string error;
        ASSERT_TRUE(tool::compileScore(score, "t.score", ticks, bpm, error, &marks)) << error;
        ASSERT_TRUE(tool::buildSong(ticks, bpm, blob, error)) << error;
        SongStream streams[kSongStreams];
        std::vector<Event> events;
        // Decodes the built song back into timed events, so the frames below are the ones playback
        // would actually use.
        ASSERT_TRUE(splitSongBlob(blob.data(), blob.size(), streams, error) && buildEventList(streams, events, error));
        ASSERT_EQ(events[0].kind, NoteOn);
        // Only indices 0 and 2 must be note starts; the checks below use their times.
        ASSERT_EQ(events[2].kind, NoteOn);
        const Timeline t = Timeline::fromScore(bpm, marks);
        uint32_t frame = 0;
        ASSERT_TRUE(t.resolve("verse", frame, error)) << error;
        EXPECT_EQ(frame, events[0].time) << tempo;  // beat 13 = bar 3.1
        ASSERT_TRUE(t.resolve("bar 3.1", frame, error)) << error;
        EXPECT_EQ(frame, events[0].time) << tempo;
        ASSERT_TRUE(t.resolve("bar 26", frame, error)) << error;
        EXPECT_EQ(frame, events[2].time) << tempo;  // beat 104
        EXPECT_EQ(t.describe(events[2].time), "bar 26.0 (verse)");
        // One frame before bar 26 falls in the last beat of bar 25, and verse still covers it
        // because it runs to the end.
        EXPECT_EQ(t.describe(events[2].time - 1), "bar 25.3 (verse)");
    }
}

TEST(Timeline, TimeFormsResolveToFrames) {
    // At 90 bpm a beat is 29,400 frames and a bar is 117,600, so bar 2 is 235,200 and bar 2.1 is
    // 264,600.
    const Timeline t = scoreTimeline("tempo 90\nsection b at bar 2.1\n");  // 61.25 samples per tick
    const struct {
        const char* text;
        uint32_t frame;
    } cases[] = {
        {"12.5", 551250}, {"0", 0}, {".5", 22050}, {"315", kOutputFrames}, {"1:02.5", 2756250}, {"0:00", 0},
        {"5:15", kOutputFrames}, {"bar 2.1", 264600}, {"bar 2", 235200}, {" bar  0 ", 0}, {"b", 264600},
        {"0.00001", 1}, {"0.0001", 5}, {"1.1", 48510},  // the first frame at or after
    };
    for (const auto& c : cases) {
        // Starts from a value no case expects, so a resolve that never wrote the frame would fail
        // even the "0" case.
        uint32_t frame = 12345;
        std::string error;
        EXPECT_TRUE(t.resolve(c.text, frame, error)) << c.text << ": " << error;
        EXPECT_EQ(frame, c.frame) << c.text;
    }
}

TEST(Timeline, BadTimesAndRangesSayWhy) {
    const Timeline scored = scoreTimeline("tempo 128\nsection intro at bar 0\nsection drop at bar 32\n");
    // Carries the same tick length but no sections, so a section name cannot resolve against it.
    const Timeline bare(scored.samplesPerTick());
    const struct {
        const Timeline* timeline;
        const char* from;
        const char* to;
        const char* message;
    } cases[] = {
        {&scored, "", "315.1", "--to: '315.1' lies past the end of the piece (5:15.000)"},
        {&scored, "bar 200", "", "--from: 'bar 200' lies past the end"},
        {&scored, "20", "10", "--from 20 (0:20.000) is not before --to 10 (0:10.000): the range is empty"},
        {&scored, "drop", "drop", "--from drop (1:00.000) is not before --to drop"},
        {&scored, "outro", "", "--from: the score has no section named 'outro' (its sections: intro, drop)"},
        {&bare, "drop", "", "--from: 'drop' is a section name, and sections are known only from the score"},
        {&scored, "", "bar 3.4", "--to: 'bar 3.4': the beat of a bar is 0..3"},
        {&scored, "1:75", "", "--from: '1:75': the seconds of m:ss must be below 60"},
        {&scored, "-3", "", "--from: '-3' is not a time"},
        {&scored, "1:5", "", "--from: '1:5' is not a time"},
        {&scored, "1e3", "", "--from: '1e3' is not a time"},
        {&scored, "bar", "", "--from: 'bar' is not a time"},
        {&scored, "", "bar x", "--to: 'bar x' is not a time"},
    };
    for (const auto& c : cases) {
        // Begin is checked after each failure to show that a rejected range leaves it untouched.
        uint32_t begin = 7, end = 7;
        std::string error;
        EXPECT_FALSE(c.timeline->resolveRange(c.from, c.to, begin, end, error)) << c.from << " " << c.to;
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error;
        EXPECT_EQ(begin, 7u);
    }
    uint32_t begin = 0, end = 0;
    std::string error;
    ASSERT_TRUE(scored.resolveRange("drop", "", begin, end, error)) << error;
    // At 128 bpm, 32 bars are 128 beats of 60/128 s each, which is 60 s, or 60 × 44,100 frames. An
    // empty --to runs to the end of the piece.
    EXPECT_EQ(begin, 2646000u);  // 32 bars at 128 bpm: 60 s
    EXPECT_EQ(end, kOutputFrames);
}

TEST(ChannelNames, NamesComeFromTheTextOnly) {
    Patch named, plain;
    tool::ChannelNames names;
    std::string error;
    ASSERT_TRUE(tool::compilePatchText(test::kSumOfGatesPatch, "n.patch", named, error, &names)) << error;
    EXPECT_EQ(names[0], "lead");
    // A channel without a name in the text gets an empty string.
    EXPECT_EQ(names[3], "");
    EXPECT_EQ(names[4], "bass");
    EXPECT_EQ(names[5], "idle");
    std::string text = test::kSumOfGatesPatch;
    // Each replacement removes five characters, a space and a four-letter name, from the first
    // place that text occurs, which strips the names from the channel headers.
    for (const char* name : {" lead", " bass", " idle"}) text.replace(text.find(name), 5, "");
    ASSERT_TRUE(tool::compilePatchText(text, "n.patch", plain, error)) << error;
    // The patch compiled with names serializes exactly like the one compiled without them, so
    // names never reach the patch itself.
    EXPECT_EQ(serializePatch(named), serializePatch(plain));

    for (const auto& [from, to, message] : {
             std::tuple{"channel 4 bass {", "channel 4 lead {", "n.patch:20: channel name 'lead' is taken by channel 0"},
             std::tuple{"channel 4 bass {", "channel 4 gate {", "n.patch:20: 'gate' cannot name a channel"},
             std::tuple{"channel 4 bass {", "channel 4 bass 2 {", "n.patch:20: expected '{', found '2'"},
         }) {
        std::string bad = test::kSumOfGatesPatch;
        bad.replace(bad.find(from), std::strlen(from), to);
        EXPECT_FALSE(tool::compilePatchText(bad, "n.patch", plain, error));
        // This check compares the whole message, not just its start.
        EXPECT_EQ(error, message);
    }
}

TEST(ChannelNames, ChannelListsTakeNumbersAndNames) {
    tool::ChannelNames names;
    names[4] = "bass";
    names[9] = "voice";
    const struct {
        const char* text;
        uint16_t mask;
        const char* message;
    } cases[] = {
        {"0", 0x0001, ""},
        {"15,0,bass", 0x8011, ""},
        {"voice,voice", 0x0200, ""},
        {"16", 0, "channel 16 is above 15 (channels are 0..15)"},
        {"3,99999", 0, "channel 99999 is above 15"},
        {"drums", 0, "'drums' is not a channel (a number 0..15, or a name: 4 bass, 9 voice)"},
        {"1,,2", 0, "'' is not a channel"},
        {"-1", 0, "'-1' is not a channel"},
    };
    for (const auto& c : cases) {
        uint16_t mask = 0;
        std::string error;
        const bool ok = tool::parseChannelList(c.text, names, mask, error);
        // A case is expected to succeed exactly when its message is empty.
        EXPECT_EQ(ok, c.message[0] == 0) << c.text << ": " << error;
        // The mask is compared only on success. On failure, the error must begin with the case's
        // message.
        if (ok) EXPECT_EQ(mask, c.mask) << c.text;
        else EXPECT_EQ(error.rfind(c.message, 0), 0u) << "got: " << error;
    }
}

}  // namespace
}  // namespace velmora
