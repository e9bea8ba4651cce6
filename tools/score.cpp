// The score: a plain-text song, one statement a line.
//
//   tempo 128
//   pattern riff            # a named pattern of notes, rests and controllers
//     vel 100               # default velocity from here on
//     c3 1/2                # note, step in beats (sounds for the whole step)
//     e3+g3 1/4 90          # a chord with its own velocity
//     a3 1/4 80 hold 1      # sounds for one beat, the cursor moves 1/4
//     r 1/2                 # rest
//     cc 2 0..127 over 4    # controller ramp (does not move the cursor)
//     play other x2         # patterns may play other patterns
//   end
//   channel 3               # the arrangement of one channel, from beat 0
//     play riff x4 transpose -12 velocity *0.8
//     rest 2
//     at 32                 # jump to beat 32
//   end
//   section breakdown at bar 64     # a named place (bars of 4 beats from 0)
//   section drop at bar 96.2        # ... or a beat of a bar (0..3)
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "player/render.h"
#include "tools/song_tools.h"

namespace velmora::tool {

namespace {

// 30 ticks at the 480 ticks per beat the duration messages state. A ramp's 'step' option overrides
// it.
constexpr uint32_t kDefaultRampStep = kTicksPerBeat / 16;  // controller ramps move every 1/16 beat
// Velocity for notes until a 'vel' line. Every pattern or channel block starts again from this
// value.
constexpr int kDefaultVelocity = 100;

// Thrown by every parsing step with the score line it concerns. compileScore catches it and
// formats it as "file:line: message".
struct ScoreError {
    int line;
    std::string message;
};

// A non-empty source line with its comment removed, split at whitespace, and its 1-based line
// number for error messages.
struct Line {
    int number;
    std::vector<std::string> words;
};

// An event of an expanded block, with `tick` counted from the block's start. For notes, data1 is
// the key and data2 the velocity. For controllers, data1 is the controller number and data2 the
// value. `line` is the source line, kept for errors raised later.
struct PatternEvent {
    uint32_t tick;
    EventKind kind;
    int data1;
    int data2;
    uint32_t length;  // notes only
    int line;
};

// A block turned into events. `length` is where a following play continues.
struct Expanded {
    std::vector<PatternEvent> events;
    uint32_t length = 0;
};

// A pattern or channel body, stored unparsed between its header and 'end'. `line` is the header's
// line.
struct Block {
    int line;
    std::vector<Line> body;
};

// The whole string must be an integer. A leading '+' is skipped because from_chars rejects it, so
// "+3" reads as 3, while "3x" fails.
int parseInt(const std::string& s, int line, const char* what) {
    int v = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) throw ScoreError{line, std::string("expected ") + what + ", found '" + s + "'"};
    return v;
}

// Same rules as parseInt, for decimals. from_chars also reads "inf" and "nan", which the isfinite
// check turns into errors.
double parseNumber(const std::string& s, int line, const char* what) {
    double v = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v))
        throw ScoreError{line, std::string("expected ") + what + ", found '" + s + "'"};
    return v;
}

// Beats as "1", "3/4", "0.25", or ticks as "120t"; a whole number of ticks.
uint32_t parseDuration(const std::string& s, int line) {
    // A trailing 't' means raw ticks: "120t" is 120.
    if (!s.empty() && s.back() == 't') {
        const int t = parseInt(s.substr(0, s.size() - 1), line, "a number of ticks");
        if (t < 0) throw ScoreError{line, "a duration cannot be negative"};
        return static_cast<uint32_t>(t);
    }
    double beats = 0;
    const size_t slash = s.find('/');
    if (slash != std::string::npos) {
        const int num = parseInt(s.substr(0, slash), line, "a fraction of beats");
        const int den = parseInt(s.substr(slash + 1), line, "a fraction of beats");
        if (den <= 0) throw ScoreError{line, "'" + s + "' divides by zero"};
        if (num < 0) throw ScoreError{line, "a duration cannot be negative"};
        // A fraction must land on a whole tick: "3/4" gives 3 * 480 / 4 = 360 ticks, while "1/7"
        // fails because 480 is not divisible by 7. The product is formed in 64 bits.
        if ((static_cast<int64_t>(num) * kTicksPerBeat) % den != 0)
            throw ScoreError{line, "'" + s + "' beats is not a whole number of ticks (480 per beat)"};
        return static_cast<uint32_t>(static_cast<int64_t>(num) * kTicksPerBeat / den);
    }
    // Decimal beats are multiplied out and must also give whole ticks: "1.5" is 720. The 4.0e9 cap
    // keeps the result within 32 bits.
    beats = parseNumber(s, line, "a duration in beats");
    const double ticks = beats * kTicksPerBeat;
    if (ticks < 0 || ticks > 4.0e9) throw ScoreError{line, "duration '" + s + "' is out of range"};
    if (ticks != std::floor(ticks)) throw ScoreError{line, "'" + s + "' beats is not a whole number of ticks (480 per beat)"};
    return static_cast<uint32_t>(ticks);
}

// c4 = 60; sharps '#', flats 'b'; or a plain key number 0..127.
int parseKey(const std::string& s, int line) {
    // A leading digit means a raw key number, so "60" and "c4" are the same key.
    if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
        const int key = parseInt(s, line, "a key");
        if (key < 0 || key > 127) throw ScoreError{line, "key " + s + " is outside 0..127"};
        return key;
    }
    // Semitones above C for the letters a to g, indexed by letter minus 'a'. Only lower-case
    // letters are accepted.
    static const int kPitchClass[7] = {9, 11, 0, 2, 4, 5, 7};  // a b c d e f g
    if (s.size() < 2 || s[0] < 'a' || s[0] > 'g') throw ScoreError{line, "'" + s + "' is not a note (like c4, f#3, bb2)"};
    int key = kPitchClass[s[0] - 'a'];
    size_t i = 1;
    while (i < s.size() && (s[i] == '#' || s[i] == 'b')) key += s[i++] == '#' ? 1 : -1;
    if (i >= s.size()) throw ScoreError{line, "note '" + s + "' has no octave"};
    const int octave = parseInt(s.substr(i), line, "an octave");
    // Octave n starts at key 12 * (n + 1): c4 = 0 + 60, f#3 = 6 + 48 = 54, and "c-1" is key 0.
    key += 12 * (octave + 1);
    if (key < 0 || key > 127) throw ScoreError{line, "note '" + s + "' (key " + std::to_string(key) + ") is outside 0..127"};
    return key;
}

// Holds the parsed score and expands it. read() must run first. It only stores block bodies;
// expand() and pattern() turn them into events when a channel or a play line needs them.
class Score {
public:
    // Beats per minute. 0 means no tempo line, which read() rejects. A later tempo line replaces
    // an earlier one.
    double tempo = 0.0;
    // Pattern bodies by name. Map nodes do not move, which read() relies on while it keeps a
    // pointer to the open block.
    std::map<std::string, Block> patterns;
    // A channel number may head several blocks; each is kept apart and starts at beat 0.
    std::vector<std::pair<int, Block>> channels;  // channel, block
    std::vector<SectionMark> sections;             // in the order written

    // Reads line by line with at most one block open. Inside a block, lines are stored until
    // 'end'. Outside, only tempo, pattern, channel and section lines are allowed. Errors throw
    // ScoreError with the line number.
    void read(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        int number = 0;
        Block* open = nullptr;
        std::string openWhat;
        while (std::getline(in, raw)) {
            ++number;
            // A '#' right after a note letter is a sharp, not a comment.
            size_t comment = std::string::npos;
            // Only the first '#' at the line start or after whitespace cuts the line. A '#' inside
            // a word, as in "c#4+e4", stays part of it.
            for (size_t i = 0; i < raw.size(); ++i)
                if (raw[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(raw[i - 1])))) {
                    comment = i;
                    break;
                }
            std::istringstream words(raw.substr(0, comment));
            Line line{number, {}};
            for (std::string w; words >> w;) line.words.push_back(w);
            // Blank and comment-only lines are skipped but still counted, so error line numbers
            // match the file.
            if (line.words.empty()) continue;
            const std::string& head = line.words[0];
            if (open) {
                if (head == "end") {
                    if (line.words.size() != 1) throw ScoreError{number, "'end' takes nothing after it"};
                    open = nullptr;
                } else if (head == "pattern" || head == "channel" || head == "tempo" || head == "section") {
                    throw ScoreError{number, "'" + head + "' inside " + openWhat + " (missing 'end'?)"};
                } else {
                    // Body lines are not checked here but by expand(), so a pattern that nothing
                    // plays is never checked.
                    open->body.push_back(line);
                }
                continue;
            }
            if (head == "tempo") {
                if (line.words.size() != 2) throw ScoreError{number, "tempo takes one number (beats per minute)"};
                tempo = parseNumber(line.words[1], number, "a tempo");
                if (tempo <= 0) throw ScoreError{number, "the tempo must be positive"};
            } else if (head == "pattern") {
                if (line.words.size() != 2) throw ScoreError{number, "pattern takes one name"};
                if (patterns.count(line.words[1])) throw ScoreError{number, "pattern '" + line.words[1] + "' is defined twice"};
                // Creates the map entry, which the following body lines fill while the block stays
                // open.
                open = &patterns[line.words[1]];
                open->line = number;
                openWhat = "pattern '" + line.words[1] + "'";
            } else if (head == "channel") {
                if (line.words.size() != 2) throw ScoreError{number, "channel takes one number, 0..15"};
                const int ch = parseInt(line.words[1], number, "a channel number");
                if (ch < 0 || ch > 15) throw ScoreError{number, "channel " + line.words[1] + " is outside 0..15"};
                // `open` is taken after push_back. No other channel can be added while a block is
                // open, so no reallocation can move the block it points to.
                channels.push_back({ch, Block{number, {}}});
                open = &channels.back().second;
                openWhat = "channel " + line.words[1];
            } else if (head == "section") {
                sections.push_back(sectionMark(line));
            } else {
                throw ScoreError{number, "expected 'tempo', 'pattern', 'channel' or 'section', found '" + head + "'"};
            }
        }
        if (open) throw ScoreError{number, openWhat + " is not closed with 'end'"};
        if (tempo == 0.0) throw ScoreError{1, "the score has no tempo line"};
    }

    // Expands a pattern once and caches it. A pattern's events depend only on its own body, so
    // every play reuses the same Expanded. `line` is the play line, used in errors. The returned
    // reference points into expanded_, whose nodes stay in place.
    const Expanded& pattern(const std::string& name, int line) {
        auto done = expanded_.find(name);
        if (done != expanded_.end()) return done->second;
        auto it = patterns.find(name);
        if (it == patterns.end()) throw ScoreError{line, "no pattern named '" + name + "'"};
        // inProgress_ holds the patterns on the current chain of plays. A plays B plays A is
        // therefore caught at the inner play instead of recursing without end.
        if (inProgress_.count(name)) throw ScoreError{line, "pattern '" + name + "' plays itself"};
        inProgress_.insert(name);
        Expanded e = expand(it->second, true);
        inProgress_.erase(name);
        return expanded_[name] = std::move(e);
    }

    // Walks a body with a tick cursor from 0. Each line is a 'vel', rest, 'at', pattern-only
    // 'length', 'cc' or 'play' command; anything else is read as a note.
    Expanded expand(const Block& block, bool isPattern) {
        Expanded out;
        uint32_t cursor = 0;
        int velocity = kDefaultVelocity;
        std::optional<uint32_t> fixedLength;
        for (const Line& l : block.body) {
            const auto& w = l.words;
            const std::string& head = w[0];
            if (head == "vel") {
                if (w.size() != 2) throw ScoreError{l.number, "vel takes one velocity"};
                velocity = parseInt(w[1], l.number, "a velocity");
                if (velocity < 1 || velocity > 127) throw ScoreError{l.number, "velocity must be 1..127"};
            } else if (head == "r" || head == "rest") {
                if (w.size() != 2) throw ScoreError{l.number, "a rest takes one duration"};
                // A rest moves the cursor forward; add() rejects a cursor past 2^32 ticks.
                cursor = add(cursor, parseDuration(w[1], l.number), l.number);
            } else if (head == "at") {
                if (w.size() != 2) throw ScoreError{l.number, "at takes one position in beats"};
                // 'at' sets the cursor to an absolute tick within the block and may move it
                // backwards.
                cursor = parseDuration(w[1], l.number);
            } else if (head == "length" && isPattern) {
                if (w.size() != 2) throw ScoreError{l.number, "length takes one duration"};
                fixedLength = parseDuration(w[1], l.number);
            } else if (head == "cc") {
                controller(w, l.number, cursor, out.events);
            } else if (head == "play") {
                cursor = play(w, l.number, cursor, out.events);
            } else {
                cursor = note(w, l.number, cursor, velocity, out.events);
            }
        }
        // Without 'length', a pattern lasts up to where the cursor ended, e.g. "c3 1/2" then "e3
        // 1/4" give 240 + 120 = 360 ticks. This holds even when a hold rings longer or an 'at'
        // moved the cursor back.
        out.length = fixedLength ? *fixedLength : cursor;
        return out;
    }

private:
    // section NAME at bar N[.BEAT]
    static SectionMark sectionMark(const Line& l) {
        const auto& w = l.words;
        // Exactly five words: 'section', the name, 'at', 'bar' and the position.
        if (w.size() != 5 || w[2] != "at" || w[3] != "bar")
            throw ScoreError{l.number, "a section mark reads: section NAME at bar N[.BEAT]"};
        const std::string& name = w[1];
        // A name starts with a letter or '_' and holds only letters, digits and '_'.
        const bool identifier = (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                                std::all_of(name.begin(), name.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                                });
        if (!identifier) throw ScoreError{l.number, "section name '" + name + "' is not a name (letters, digits, '_')"};
        if (name == "bar") throw ScoreError{l.number, "'bar' cannot name a section: it starts a bar time"};
        SectionMark mark{name, 0, 0, l.number};
        const std::string& at = w[4];
        // The position splits at its first dot: "96.2" is bar 96, beat 2, and "64" is beat 0.
        const size_t dot = at.find('.');
        const int bar = parseInt(at.substr(0, dot), l.number, "a bar number");
        const int beat = dot == std::string::npos ? 0 : parseInt(at.substr(dot + 1), l.number, "a beat of the bar (0..3)");
        // parseInt accepts a leading '+', so the bar and the beat refuse it here explicitly.
        if (bar < 0 || at[0] == '+') throw ScoreError{l.number, "bar numbers count from 0"};
        if (beat < 0 || beat > 3 || (dot != std::string::npos && at[dot + 1] == '+'))
            throw ScoreError{l.number, "the beat of a bar is 0..3"};
        mark.bar = static_cast<uint32_t>(bar);
        mark.beat = static_cast<uint32_t>(beat);
        return mark;
    }

    // Adds in 64 bits and throws when the sum no longer fits the 32-bit tick range, so cursors
    // never wrap.
    static uint32_t add(uint32_t a, uint64_t b, int line) {
        if (a + b > 0xFFFFFFFFull) throw ScoreError{line, "the song runs past 2^32 ticks"};
        return static_cast<uint32_t>(a + b);
    }

    // Reads KEY[+KEY...] STEP [VELOCITY] [hold LENGTH], in that order. Each key of a chord gets
    // its own event at the cursor, and the cursor then moves by STEP. A velocity here affects this
    // line only, since `velocity` is a copy.
    uint32_t note(const std::vector<std::string>& w, int line, uint32_t cursor, int velocity, std::vector<PatternEvent>& out) {
        if (w.size() < 2) throw ScoreError{line, "a note needs a step: KEY STEP [VELOCITY] [hold LENGTH]"};
        std::vector<int> keys;
        std::string keyText = w[0];
        // Splits the key text at '+': "e3+g3" gives keys 52 and 55. An empty piece, as in "c3+",
        // fails in parseKey.
        for (size_t start = 0;;) {
            const size_t plus = keyText.find('+', start);
            keys.push_back(parseKey(keyText.substr(start, plus - start), line));
            if (plus == std::string::npos) break;
            start = plus + 1;
        }
        const uint32_t step = parseDuration(w[1], line);
        uint32_t length = step;
        size_t i = 2;
        // Any word after the step other than 'hold' is taken as the velocity.
        if (i < w.size() && w[i] != "hold") {
            velocity = parseInt(w[i], line, "a velocity");
            if (velocity < 1 || velocity > 127) throw ScoreError{line, "velocity must be 1..127"};
            ++i;
        }
        if (i < w.size() && w[i] == "hold") {
            if (i + 1 >= w.size()) throw ScoreError{line, "hold needs a length"};
            length = parseDuration(w[i + 1], line);
            i += 2;
        }
        if (i != w.size()) throw ScoreError{line, "unexpected '" + w[i] + "' after the note"};
        // A step of 0 is allowed with a hold, so "c3 0 hold 1" sounds for a beat without moving
        // the cursor. Without a hold the length equals the step and so must be nonzero.
        if (length == 0) throw ScoreError{line, "a note must sound for more than 0 ticks"};
        for (int key : keys) out.push_back({cursor, NoteOn, key, velocity, length, line});
        return add(cursor, step, line);
    }

    // A 'cc' line takes three shapes: a single value, a ramp FROM..TO over LENGTH, or a ramp with
    // its own step. Controller events never move the cursor.
    void controller(const std::vector<std::string>& w, int line, uint32_t cursor, std::vector<PatternEvent>& out) {
        if (w.size() != 3 && w.size() != 5 && w.size() != 7)
            throw ScoreError{line, "cc takes: cc CONTROLLER VALUE, or cc CONTROLLER FROM..TO over LENGTH [step STEP]"};
        const int number = parseInt(w[1], line, "a controller number");
        if (number < 0 || number >= kControllersPerChannel) throw ScoreError{line, "controller must be 0..33"};
        auto value = [&](const std::string& s) {
            const int v = parseInt(s, line, "a controller value");
            if (v < 0 || v > 127) throw ScoreError{line, "controller value must be 0..127"};
            return v;
        };
        // Without "..", the value is set once at the cursor, and only the three-word form is
        // allowed.
        const size_t dots = w[2].find("..");
        if (dots == std::string::npos) {
            if (w.size() != 3) throw ScoreError{line, "a ramp is written FROM..TO over LENGTH"};
            out.push_back({cursor, ControlChange, number, value(w[2]), 0, line});
            return;
        }
        const int from = value(w[2].substr(0, dots)), to = value(w[2].substr(dots + 2));
        if (w.size() < 5 || w[3] != "over") throw ScoreError{line, "a ramp needs 'over LENGTH'"};
        const uint32_t length = parseDuration(w[4], line);
        uint32_t step = kDefaultRampStep;
        if (w.size() == 7) {
            if (w[5] != "step") throw ScoreError{line, "expected 'step', found '" + w[5] + "'"};
            step = parseDuration(w[6], line);
        }
        if (length == 0 || step == 0) throw ScoreError{line, "a ramp's length and step must be more than 0"};
        int last = -1;
        // Samples the ramp at 0, step, 2 * step and so on, with the last point clamped to exactly
        // `length`. The final value is therefore `to`. An event is written only when the rounded
        // value changes.
        for (uint64_t t = 0;; t = std::min<uint64_t>(t + step, length)) {
            // Nearest value on the line from `from` to `to`, in integers.
            const int64_t span = static_cast<int64_t>(to - from) * static_cast<int64_t>(t) * 2;
            // Rounds (to - from) * t / length to the nearest integer, halves away from zero, in
            // integer arithmetic. Example: 0..2 over 480 ticks with step 30 writes 0 at tick 0, 1
            // at tick 120 (exactly 0.5) and 2 at tick 360 (exactly 1.5).
            const int64_t rounded = (span + (span >= 0 ? 1 : -1) * static_cast<int64_t>(length)) / (2 * static_cast<int64_t>(length));
            const int v = from + static_cast<int>(rounded);
            if (v != last) out.push_back({add(cursor, t, line), ControlChange, number, v, 0, line});
            last = v;
            if (t == length) break;
        }
    }

    // Plays a cached pattern at the cursor with the given options and returns the cursor after all
    // repeats.
    uint32_t play(const std::vector<std::string>& w, int line, uint32_t cursor, std::vector<PatternEvent>& out) {
        if (w.size() < 2) throw ScoreError{line, "play needs a pattern name"};
        const Expanded& p = pattern(w[1], line);
        int repeat = 1, transpose = 0, velocityAdd = 0;
        double velocityScale = 1.0, stretch = 1.0;
        for (size_t i = 2; i < w.size(); ++i) {
            const std::string& option = w[i];
            // "xN" sets the repeat count; every other option takes the next word as its value.
            if (option.size() > 1 && option[0] == 'x') {
                repeat = parseInt(option.substr(1), line, "a repeat count");
                if (repeat < 1) throw ScoreError{line, "a pattern is played at least once"};
                continue;
            }
            if (i + 1 >= w.size()) throw ScoreError{line, "'" + option + "' needs a value"};
            const std::string& value = w[++i];
            if (option == "transpose") {
                transpose = parseInt(value, line, "semitones");
            } else if (option == "velocity") {
                // A value starting with '*' scales and anything else is added: velocity *0.8 turns
                // 100 into 80.
                if (value[0] == '*') velocityScale = parseNumber(value.substr(1), line, "a velocity factor");
                else velocityAdd = parseInt(value, line, "a velocity change like +10, -10 or *0.8");
            } else if (option == "stretch") {
                const size_t slash = value.find('/');
                // Takes a factor or a ratio. "1/2" halves every time, so an event at 240 moves to
                // 120.
                stretch = slash == std::string::npos
                              ? parseNumber(value, line, "a time factor")
                              : parseNumber(value.substr(0, slash), line, "a time factor") /
                                    parseNumber(value.substr(slash + 1), line, "a time factor");
                if (!(stretch > 0.0)) throw ScoreError{line, "stretch must be positive"};
            } else {
                throw ScoreError{line, "unknown play option '" + option + "' (xN, transpose, velocity, stretch)"};
            }
        }
        // Times are scaled and rounded to whole ticks. Each repeat starts where the previous one's
        // scaled length ends.
        auto scaled = [&](uint32_t t) { return static_cast<uint64_t>(std::llround(t * stretch)); };
        const uint64_t length = scaled(p.length);
        for (int r = 0; r < repeat; ++r) {
            for (const PatternEvent& e : p.events) {
                PatternEvent copy = e;
                copy.tick = add(cursor, scaled(e.tick), line);
                // Transpose and velocity change notes only; controller events just move in time.
                if (e.kind == NoteOn) {
                    copy.data1 = e.data1 + transpose;
                    if (copy.data1 < 0 || copy.data1 > 127)
                        throw ScoreError{line, "transposing by " + std::to_string(transpose) + " moves key " +
                                                   std::to_string(e.data1) + " (line " + std::to_string(e.line) +
                                                   ") outside 0..127"};
                    // Scaling comes before the addition, and the result is clamped to 1..127: 100
                    // with +40 gives 127.
                    const long v = std::lround(e.data2 * velocityScale) + velocityAdd;
                    copy.data2 = static_cast<int>(std::clamp(v, 1L, 127L));
                    // A stretched note keeps at least one tick.
                    copy.length = static_cast<uint32_t>(std::max<uint64_t>(1, scaled(e.length)));
                }
                out.push_back(copy);
            }
            cursor = add(cursor, length, line);
        }
        return cursor;
    }

    // Finished pattern expansions by name, shared by every play in the score.
    std::map<std::string, Expanded> expanded_;
    // Names of patterns whose expansion is under way, used to catch a pattern that plays itself.
    std::set<std::string> inProgress_;
};

}  // namespace

// Compiles score text into sorted tick events for all channels and the tempo, and optionally the
// section marks in place order. Any ScoreError returns false, with `error` as "fileName:line:
// message".
bool compileScore(const std::string& text, const std::string& fileName, std::vector<TickEvent>& events, double& tempo,
                  std::string& error, std::vector<SectionMark>* sections) {
    try {
        Score score;
        score.read(text);
        std::vector<SectionMark> marks = score.sections;
        // A stable sort by bar and beat, so marks keep their written order only where positions
        // tie, which the check below then rejects.
        std::stable_sort(marks.begin(), marks.end(), [](const SectionMark& a, const SectionMark& b) {
            return std::pair(a.bar, a.beat) < std::pair(b.bar, b.beat);
        });
        std::map<std::string, int> named;
        for (size_t i = 0; i < marks.size(); ++i) {
            const SectionMark& m = marks[i];
            // A name marked twice is reported at the later of its two lines.
            if (auto [it, fresh] = named.emplace(m.name, m.line); !fresh)
                throw ScoreError{std::max(m.line, it->second), "section '" + m.name + "' is marked twice (lines " +
                                                                   std::to_string(std::min(m.line, it->second)) + " and " +
                                                                   std::to_string(std::max(m.line, it->second)) + ")"};
            if (i > 0 && marks[i - 1].bar == m.bar && marks[i - 1].beat == m.beat)
                throw ScoreError{std::max(m.line, marks[i - 1].line),
                                 "sections '" + marks[i - 1].name + "' and '" + m.name + "' start at the same place"};
            // Checks each mark against the piece's length in output frames. Bars are four beats,
            // so bar 64 beat 0 is beat 256, tick 256 * 480, converted to frames at the score's
            // tempo.
            const double frame = std::floor(static_cast<double>((static_cast<uint64_t>(m.bar) * 4 + m.beat) * kTicksPerBeat) *
                                            samplesPerTickFor(score.tempo, kTicksPerBeat));
            if (frame >= static_cast<double>(kOutputFrames))
                throw ScoreError{m.line, "section '" + m.name + "' lies beyond the end of the 315-second piece"};
        }
        events.clear();
        // Each channel block is expanded from tick 0 on its own, and pattern expansions are shared
        // through the score's cache.
        for (const auto& [channel, block] : score.channels) {
            const Expanded e = score.expand(block, false);
            for (const PatternEvent& p : e.events) {
                if (p.kind == NoteOn) {
                    if (p.tick + static_cast<uint64_t>(p.length) > 0xFFFFFFFFull)
                        throw ScoreError{p.line, "a note ends past 2^32 ticks"};
                    events.push_back({p.tick, channel, NoteOn, p.data1, p.data2});
                    // Every note becomes a NoteOn and a NoteOff with velocity 0 at tick + length,
                    // which the check above keeps below 2^32.
                    events.push_back({p.tick + p.length, channel, NoteOff, p.data1, 0});
                } else {
                    events.push_back({p.tick, channel, ControlChange, p.data1, p.data2});
                }
            }
        }
        // Events are appended channel by channel, so they are sorted once at the end.
        sortTickEvents(events);
        tempo = score.tempo;
        // Sections, when asked for, come back in place order, not written order.
        if (sections) *sections = std::move(marks);
    } catch (const ScoreError& e) {
        error = fileName + ":" + std::to_string(e.line) + ": " + e.message;
        return false;
    }
    return true;
}

}  // namespace velmora::tool
