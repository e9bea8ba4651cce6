// Musical time for velmora-tool: where a piece's bars, beats and named
// sections fall in output frames, and the time forms every command accepts.
//
// A time is written as
//   12.5           seconds
//   1:02.5         minutes and seconds (m:ss[.s])
//   bar 16         a bar, counted from 0 (also "bar 16.2": its beat 2, 0..3)
//   breakdown      a section named in the score
// Bars are four beats of 480 ticks at the song's tempo; a bar's frame is the
// frame a note placed there starts on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/song_tools.h"

namespace velmora::tool {

struct Section {
    std::string name;
    uint32_t bar = 0;
    uint32_t beat = 0;
    uint32_t begin = 0;  // first frame
    uint32_t end = 0;    // the next section's first frame, or the end of the piece
};

// A frame's place in the music: bar and beat from 0, the fraction of the
// beat, and the section it lies in (null before the first mark or without
// a score).
struct MusicalPosition {
    uint32_t bar = 0;
    uint32_t beat = 0;
    double beatFraction = 0.0;
    const Section* section = nullptr;
};

class Timeline {
public:
    // A song's timeline without sections, at the song's own samples per tick.
    explicit Timeline(double samplesPerTick = samplesPerTickFor(128.0, kTicksPerBeat));
    // A score's timeline: its tempo and its section marks (as compileScore
    // returns them, in order of position).
    static Timeline fromScore(double tempo, const std::vector<SectionMark>& marks);

    double samplesPerTick() const { return samplesPerTick_; }
    double tempo() const;  // beats per minute
    // True when the timeline came from a score, so section names are known
    // (a score may still mark no sections).
    bool hasScore() const { return hasScore_; }
    const std::vector<Section>& sections() const { return sections_; }
    const Section* findSection(const std::string& name) const;

    // The frame a note at this tick starts on (as the song decoder places it),
    // and the same for a bar and beat; both may lie past the piece's end.
    uint64_t frameOfTick(uint64_t tick) const;
    uint64_t frameOfBar(uint64_t bar, uint32_t beat = 0) const;
    MusicalPosition positionOf(uint32_t frame) const;
    // "bar 12.3" or "bar 12.3 (breakdown)".
    std::string describe(uint32_t frame) const;

    // One time in any of the forms above, as a frame from 0 to the end of the
    // piece (inclusive, so a time can end a range). Seconds give the first
    // frame at or after them. False with a message that names the text.
    bool resolve(const std::string& text, uint32_t& frame, std::string& error) const;
    // A range [begin, end): either text may be empty (the piece's start or
    // end). The range must not be empty or reversed. `fromName` and `toName`
    // name the options in messages.
    bool resolveRange(const std::string& from, const std::string& to, uint32_t& begin, uint32_t& end,
                      std::string& error, const std::string& fromName = "--from",
                      const std::string& toName = "--to") const;

private:
    double samplesPerTick_;
    bool hasScore_ = false;
    std::vector<Section> sections_;
};

// "1:02.500" for a frame.
std::string formatClock(uint32_t frame);

// The listing `song dump` prints: each section with its bar, start time and
// length; a line saying why there are none otherwise.
std::string formatSections(const Timeline& timeline);

}  // namespace velmora::tool
