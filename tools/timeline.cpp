// Musical time: bars, beats and sections as output frames, and the parser of
// the time forms.
#include "tools/timeline.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "player/render.h"

namespace velmora::tool {

namespace {

// 1920 ticks: four beats of 480.
constexpr uint64_t kTicksPerBar = 4 * kTicksPerBeat;

// A letter or underscore, then letters, digits or underscores. "bar12" passes and is read as a
// section name, while "bar 12" with its space does not.
bool isIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The first frame at or after a time in seconds. A product a hair above a
// whole frame (1.1 s is 48510.00000000001 frames in doubles) is that frame.
uint64_t frameAtOrAfter(double seconds) {
    const double frames = seconds * kSampleRate;
    const double nearest = std::round(frames);
    // A product more than a millionth of a frame past the nearest whole frame moves to the next
    // frame, and anything else rounds to nearest: 100.3 frames gives 101, 99.7 gives 100.
    return static_cast<uint64_t>(frames - nearest > 1e-6 ? nearest + 1 : nearest);
}

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A plain decimal number without sign or exponent: "12", "12.5", ".5".
bool parseDecimal(const std::string& s, double& value) {
    // Only digits and dots pass, which rules out signs, exponents and blanks before from_chars
    // runs. from_chars must then consume the whole text, so "1.2.3" fails.
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size() && std::isfinite(value);
}

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t");
    // Only spaces and tabs are trimmed; a text of nothing else becomes empty.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string formatClock(uint32_t frame) {
    // Adding half the sample rate before dividing rounds to the nearest millisecond, halves
    // upward. Minutes are not wrapped into hours.
    const uint64_t millis = (static_cast<uint64_t>(frame) * 1000 + kSampleRate / 2) / kSampleRate;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu.%03llu", static_cast<unsigned long long>(millis / 60000),
                  static_cast<unsigned long long>(millis / 1000 % 60), static_cast<unsigned long long>(millis % 1000));
    return text;
}

std::string formatSections(const Timeline& timeline) {
    // Three cases: no score, a score without marks, and the listing with each section's length as
    // end minus begin.
    if (!timeline.hasScore()) return "sections: unknown (they live in the score: give it in place of the song, or --score)\n";
    if (timeline.sections().empty()) return "sections: none marked in the score\n";
    std::string text = "sections (" + std::to_string(timeline.sections().size()) + "):\n";
    for (const Section& s : timeline.sections()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-16s bar %4u.%u  %s  frame %9u  lasts %s\n", s.name.c_str(), s.bar, s.beat,
                      formatClock(s.begin).c_str(), s.begin, formatClock(s.end - s.begin).c_str());
        text += line;
    }
    return text;
}

Timeline::Timeline(double samplesPerTick) : samplesPerTick_(samplesPerTick) {}

Timeline Timeline::fromScore(double tempo, const std::vector<SectionMark>& marks) {
    Timeline t(samplesPerTickFor(tempo, kTicksPerBeat));
    t.hasScore_ = true;
    for (const SectionMark& m : marks) {
        const uint64_t frame = t.frameOfBar(m.bar, m.beat);
        // A mark past the piece is clamped to kOutputFrames, so its section starts at the end and
        // lasts nothing. Each new section ends the previous one, and the last runs to the end of
        // the piece. This needs marks in order of position, or an end would precede its begin.
        Section s{m.name, m.bar, m.beat, static_cast<uint32_t>(std::min<uint64_t>(frame, kOutputFrames)), kOutputFrames};
        if (!t.sections_.empty()) t.sections_.back().end = s.begin;
        t.sections_.push_back(s);
    }
    return t;
}

// The same inverse as the statistics use: 44100 samples a second, 480 ticks per beat.
double Timeline::tempo() const { return 44100.0 * 60.0 / (samplesPerTick_ * kTicksPerBeat); }

const Section* Timeline::findSection(const std::string& name) const {
    // The first section with that exact name, or null.
    for (const Section& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

uint64_t Timeline::frameOfTick(uint64_t tick) const {
    // The song decoder's own conversion: the product in double, truncated.
    return static_cast<uint64_t>(static_cast<double>(tick) * samplesPerTick_);
}

uint64_t Timeline::frameOfBar(uint64_t bar, uint32_t beat) const {
    // Bar 16 beat 2 is 16 * 1920 + 2 * 480 = 31680 ticks.
    return frameOfTick(bar * kTicksPerBar + static_cast<uint64_t>(beat) * kTicksPerBeat);
}

MusicalPosition Timeline::positionOf(uint32_t frame) const {
    MusicalPosition p;
    // Sections are in order of begin, so the last one starting at or before the frame wins.
    for (const Section& s : sections_)
        if (s.begin <= frame) p.section = &s;
    // Without a usable samples-per-tick value only the section is filled in, and the bar and beat
    // stay 0.
    if (!(samplesPerTick_ > 0.0)) return p;
    // The last tick that starts at or before the frame.
    uint64_t tick = static_cast<uint64_t>(static_cast<double>(frame) / samplesPerTick_);
    while (tick > 0 && frameOfTick(tick) > frame) --tick;
    while (frameOfTick(tick + 1) <= frame) ++tick;
    p.bar = static_cast<uint32_t>(tick / kTicksPerBar);
    p.beat = static_cast<uint32_t>(tick % kTicksPerBar / kTicksPerBeat);
    const double beatStart = static_cast<double>(frameOfTick(tick - tick % kTicksPerBeat));
    // The fraction is measured from the beat's first tick in frames over one exact beat length,
    // capped at 1.
    p.beatFraction = std::min((frame - beatStart) / (samplesPerTick_ * kTicksPerBeat), 1.0);
    return p;
}

std::string Timeline::describe(uint32_t frame) const {
    const MusicalPosition p = positionOf(frame);
    std::string text = "bar " + std::to_string(p.bar) + "." + std::to_string(p.beat);
    if (p.section != nullptr) text += " (" + p.section->name + ")";
    return text;
}

bool Timeline::resolve(const std::string& original, uint32_t& frame, std::string& error) const {
    const std::string text = trimmed(original);
    auto bad = [&] {
        error = "'" + original + "' is not a time (seconds like 12.5, m:ss.s like 1:02.5, bar N[.BEAT] or a section name)";
        return false;
    };
    uint64_t at = 0;
    // A bare "bar" is rejected here, and a word beginning with "bar" such as "barline" is an
    // identifier and goes to the section lookup.
    if (text == "bar") return bad();
    if (text.rfind("bar", 0) == 0 && !isIdentifier(text)) {
        // bar N or bar N.BEAT
        const std::string rest = trimmed(text.substr(3));
        const size_t dot = rest.find('.');
        const std::string barText = rest.substr(0, dot);
        const std::string beatText = dot == std::string::npos ? "0" : rest.substr(dot + 1);
        // At most nine bar digits keep stoull and the tick product in range. A beat of more than
        // two digits becomes 99, so it fails the 0..3 check without being parsed. "bar 5." fails
        // because its beat text is empty.
        if (!allDigits(barText) || !allDigits(beatText) || barText.size() > 9) return bad();
        const uint64_t bar = std::stoull(barText), beat = beatText.size() > 2 ? 99 : std::stoull(beatText);
        if (beat > 3) {
            error = "'" + original + "': the beat of a bar is 0..3";
            return false;
        }
        at = frameOfBar(bar, static_cast<uint32_t>(beat));
    } else if (const size_t colon = text.find(':'); colon != std::string::npos) {
        // m:ss[.s]
        const std::string minutesText = text.substr(0, colon), secondsText = text.substr(colon + 1);
        double seconds = 0;
        // The seconds need exactly two digits before any dot, and minutes at most six digits:
        // "1:02.5" passes, "1:2.5" and "1:.5" do not, and "0:75" reaches the below-60 message.
        if (!allDigits(minutesText) || minutesText.size() > 6 || !parseDecimal(secondsText, seconds) ||
            secondsText.find('.') == 0 || secondsText.substr(0, secondsText.find('.')).size() != 2)
            return bad();
        if (seconds >= 60.0) {
            error = "'" + original + "': the seconds of m:ss must be below 60";
            return false;
        }
        at = frameAtOrAfter(std::stod(minutesText) * 60.0 + seconds);
    } else if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        double seconds = 0;
        // The cap keeps the frame product well inside 64 bits.
        if (!parseDecimal(text, seconds) || seconds > 1.0e6) return bad();
        at = frameAtOrAfter(seconds);
    } else if (isIdentifier(text)) {
        if (!hasScore_) {
            error = "'" + text + "' is a section name, and sections are known only from the score: give the score in place "
                    "of the song, or --score FILE beside it";
            return false;
        }
        const Section* s = findSection(text);
        if (s == nullptr) {
            std::string known;
            for (const Section& k : sections_) known += (known.empty() ? "" : ", ") + k.name;
            error = "the score has no section named '" + text + "' (" +
                    (known.empty() ? std::string("it marks no sections") : "its sections: " + known) + ")";
            return false;
        }
        at = s->begin;
    } else {
        return bad();
    }
    // kOutputFrames itself is accepted, so a time can close a range at the very end.
    if (at > kOutputFrames) {
        error = "'" + original + "' lies past the end of the piece (" + formatClock(kOutputFrames) + ")";
        return false;
    }
    frame = static_cast<uint32_t>(at);
    return true;
}

bool Timeline::resolveRange(const std::string& from, const std::string& to, uint32_t& begin, uint32_t& end,
                            std::string& error, const std::string& fromName, const std::string& toName) const {
    // An empty text leaves its default: 0 for the start, kOutputFrames for the end.
    uint32_t b = 0, e = kOutputFrames;
    if (!from.empty() && !resolve(from, b, error)) {
        error = fromName + ": " + error;
        return false;
    }
    if (!to.empty() && !resolve(to, e, error)) {
        error = toName + ": " + error;
        return false;
    }
    // Equal ends are rejected too, since [b, b) holds no frame.
    if (b >= e) {
        error = fromName + " " + (from.empty() ? "0" : from) + " (" + formatClock(b) + ") is not before " + toName + " " +
                (to.empty() ? "(the end)" : to) + " (" + formatClock(e) + "): the range is empty";
        return false;
    }
    begin = b;
    end = e;
    return true;
}

}  // namespace velmora::tool
