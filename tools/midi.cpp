// Standard MIDI Files: reading (formats 0 and 1, with the tempo map) and
// writing (format 0, one tempo).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <map>

#include "tools/song_tools.h"

namespace velmora::tool {

namespace {

constexpr uint32_t kDefaultMicrosecondsPerBeat = 500000;  // 120 bpm when a file sets no tempo
// Four bytes of seven bits each allow values up to 0x0FFFFFFF.
constexpr int kMaxVlqBytes = 4;

// Thrown anywhere inside parse and caught only in readMidi, which turns it into a false result and
// a message.
struct MidiError {
    std::string message;
};

// A bounds-checked cursor over one chunk. `base` is the chunk's offset in the file, so offset()
// and every message give file byte positions.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size, size_t base) : data_(data), size_(size), base_(base) {}
    bool atEnd() const { return position_ >= size_; }
    size_t offset() const { return base_ + position_; }
    // Consumes one byte. `what` names the field in the error thrown at the chunk's end.
    uint8_t byte(const char* what) {
        if (position_ >= size_) throw MidiError{std::string(what) + " runs past the end of its chunk at byte " + std::to_string(offset())};
        return data_[position_++];
    }
    // Same check as byte() but does not advance. parse uses it to tell a status byte from a
    // running-status data byte.
    uint8_t peek(const char* what) const {
        if (position_ >= size_) throw MidiError{std::string(what) + " runs past the end of its chunk at byte " + std::to_string(offset())};
        return data_[position_];
    }
    // Big-endian, seven bits per byte, with the high bit set on every byte but the last. Example:
    // 0x81 0x00 gives (1 << 7) | 0 = 128.
    uint32_t vlq(const char* what) {
        const size_t start = offset();
        uint32_t value = 0;
        for (int i = 0; i < kMaxVlqBytes; ++i) {
            const uint8_t b = byte(what);
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) return value;
        }
        // `start` is the offset of the first byte, so the message points at the whole number, not
        // at its fifth byte.
        throw MidiError{std::string("bad variable-length number (") + what + ") at byte " + std::to_string(start) +
                        ": longer than 4 bytes"};
    }
    void skip(uint32_t n, const char* what) {
        // Comparing what remains against n avoids the overflow that position_ + n could cause with
        // a huge declared length.
        if (size_ - position_ < n)
            throw MidiError{std::string(what) + " of " + std::to_string(n) + " bytes at byte " + std::to_string(offset()) +
                            " runs past the end of its track"};
        position_ += n;
    }
    // Points at the current byte. parse takes it before skip() so it can read a meta event's body
    // in place.
    const uint8_t* here() const { return data_ + position_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t base_;
    size_t position_ = 0;
};

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// `track` and `sequence` record where each event was read. The later sort keys on tick alone and
// is stable, so events on the same tick keep reading order: earlier tracks first, file order
// within a track.
struct RawEvent {
    uint64_t tick;  // file ticks
    int track;
    size_t sequence;
    TickEvent event;
};

struct TempoChange {
    uint64_t tick;
    uint32_t microsecondsPerBeat;
};

// Checks the header, then walks each MTrk chunk, collecting channel events and tempo changes at
// file ticks. It then converts every tick to kTicksPerBeat per beat at the first tempo, so the
// tempo map is folded into event times.
void parse(const uint8_t* data, size_t size, std::vector<TickEvent>& out, double& tempo) {
    // 14 bytes is the smallest possible file: an 8-byte chunk header plus the 6-byte MThd body.
    if (size < 14 || std::string(reinterpret_cast<const char*>(data), 4) != "MThd")
        throw MidiError{"not a Standard MIDI File (no MThd header)"};
    const uint32_t headerLength = be32(data + 4);
    if (headerLength < 6 || headerLength > size - 8)
        throw MidiError{"bad MThd length " + std::to_string(headerLength)};
    const uint16_t format = be16(data + 8);
    const uint16_t trackCount = be16(data + 10);
    const uint16_t division = be16(data + 12);
    if (format > 1) throw MidiError{"MIDI format " + std::to_string(format) + " is not supported (0 or 1)"};
    if (division & 0x8000) throw MidiError{"SMPTE time division is not supported (ticks per beat only)"};
    if (division == 0) throw MidiError{"the time division is 0 ticks per beat"};
    if (format == 0 && trackCount != 1)
        throw MidiError{"a format-0 file must have exactly one track, this one declares " + std::to_string(trackCount)};
    // Invariant for the loop below: offset never exceeds size. Each chunk's length is checked
    // against what remains before offset moves past it.
    size_t offset = 8 + headerLength;
    std::vector<RawEvent> raw;
    std::vector<TempoChange> tempos;
    size_t sequence = 0;
    for (int track = 0; track < trackCount; ++track) {
        // Skip foreign chunks until the next MTrk.
        while (true) {
            if (size - offset < 8)
                throw MidiError{"truncated file: track " + std::to_string(track) + " of " + std::to_string(trackCount) +
                                " is missing"};
            const uint32_t length = be32(data + offset + 4);
            if (length > size - offset - 8)
                throw MidiError{"truncated chunk '" + std::string(reinterpret_cast<const char*>(data + offset), 4) + "' at byte " +
                                std::to_string(offset) + ": declares " + std::to_string(length) + " bytes, " +
                                std::to_string(size - offset - 8) + " remain"};
            const bool isTrack = std::string(reinterpret_cast<const char*>(data + offset), 4) == "MTrk";
            if (isTrack) break;
            offset += 8 + length;
        }
        const uint32_t length = be32(data + offset + 4);
        ByteReader r(data + offset + 8, length, offset + 8);
        offset += 8 + length;
        // Ticks and running status start fresh in every track, so each track's ticks count from 0.
        uint64_t tick = 0;
        uint8_t status = 0;
        while (!r.atEnd()) {
            tick += r.vlq("delta time");
            uint8_t b = r.peek("event");
            // Only channel messages (below 0xF0) become the running status. Meta and sysex events
            // do not replace it.
            if (b & 0x80) {
                r.byte("status");
                if (b < 0xF0) status = b;
            } else if (status == 0) {
                throw MidiError{"running status without a previous status byte at byte " + std::to_string(r.offset())};
            } else {
                // With running status the peeked byte is left unread, so it is read again below as
                // the first data byte.
                b = status;
            }
            if (b == 0xFF) {
                const uint8_t type = r.byte("meta event type");
                const uint32_t len = r.vlq("meta event length");
                const uint8_t* body = r.here();
                r.skip(len, "meta event");
                if (type == 0x51) {
                    if (len != 3) throw MidiError{"tempo event of length " + std::to_string(len) + " (must be 3)"};
                    // Set-tempo holds microseconds per beat as three big-endian bytes. Its body
                    // was already bounds-checked by the skip above.
                    const uint32_t us = (static_cast<uint32_t>(body[0]) << 16) | (body[1] << 8) | body[2];
                    if (us == 0) throw MidiError{"tempo event of 0 microseconds per beat"};
                    tempos.push_back({tick, us});
                }
                // Any bytes after the end-of-track event are ignored.
                if (type == 0x2F) break;  // end of track
                continue;
            }
            // Sysex (0xF0) and escape (0xF7) events carry a variable-length byte count and are
            // skipped whole.
            if (b == 0xF0 || b == 0xF7) {
                r.skip(r.vlq("sysex length"), "sysex event");
                continue;
            }
            if (b >= 0xF0) {
                char text[64];
                std::snprintf(text, sizeof text, "unexpected system message 0x%02x in a track at byte %zu", b, r.offset());
                throw MidiError{text};
            }
            const int channel = b & 0x0F;
            const int kind = b & 0xF0;
            const uint8_t d1 = r.byte("event data");
            uint8_t d2 = 0;
            // Program change (0xC0) and channel pressure (0xD0) have one data byte; every other
            // channel message has two.
            if (kind != 0xC0 && kind != 0xD0) d2 = r.byte("event data");
            if ((d1 | d2) & 0x80) throw MidiError{"data byte above 127 at byte " + std::to_string(r.offset() - 1)};
            TickEvent e{0, channel, NoteOn, d1, d2};
            // A note-on with velocity 0 counts as a note-off, as the MIDI standard defines.
            if (kind == 0x90 && d2 > 0) {
                e.kind = NoteOn;
            } else if (kind == 0x80 || kind == 0x90) {
                e.kind = NoteOff;
                e.data2 = 0;
            } else if (kind == 0xB0 && d1 < kControllersPerChannel) {
                e.kind = ControlChange;
            } else {
                continue;  // aftertouch, program, pitch bend, controllers above 33: not part of a song
            }
            raw.push_back({tick, track, sequence++, e});
        }
    }
    // Tempo map, then seconds, then ticks of 480 per beat at the first tempo.
    std::stable_sort(tempos.begin(), tempos.end(), [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    // Without a tempo at tick 0 the default is put in front. The stable sort keeps file order
    // among changes on the same tick.
    if (tempos.empty() || tempos.front().tick != 0) tempos.insert(tempos.begin(), {0, kDefaultMicrosecondsPerBeat});
    const uint32_t first = tempos.front().microsecondsPerBeat;
    // Example: 500000 microseconds per beat gives 60e6 / 500000 = 120 bpm.
    tempo = 60.0e6 / first;
    // ticks480 = sum over segments of fileTicks * us * 480 / (division * firstUs):
    // exact in integers, rounded to the nearest tick at the end.
    auto convert = [&](uint64_t fileTick) -> uint64_t {
        // A 64-bit tick times a 32-bit tempo times kTicksPerBeat can exceed 64 bits, hence 128-bit
        // arithmetic.
        unsigned __int128 numerator = 0;
        // Sums the tempo segments that start before fileTick, each cut off at the next change or
        // at fileTick. Changes sharing a tick contribute a zero-length segment.
        for (size_t i = 0; i < tempos.size() && tempos[i].tick < fileTick; ++i) {
            const uint64_t end = i + 1 < tempos.size() ? std::min(tempos[i + 1].tick, fileTick) : fileTick;
            numerator += static_cast<unsigned __int128>(end - tempos[i].tick) * tempos[i].microsecondsPerBeat * kTicksPerBeat;
        }
        const unsigned __int128 denominator = static_cast<unsigned __int128>(division) * first;
        // Adding half the denominator rounds to nearest. Example: division 96 at 500000 with a
        // change to 1000000 at tick 96 maps file tick 192 to (96·500000 +
        // 96·1000000)·kTicksPerBeat / (96·500000) = 3·kTicksPerBeat.
        return static_cast<uint64_t>((numerator + denominator / 2) / denominator);
    };
    // Merges all tracks into one time order. The sort is stable, so ties keep the reading order
    // recorded in RawEvent.
    std::stable_sort(raw.begin(), raw.end(), [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });
    out.clear();
    for (const RawEvent& e : raw) {
        const uint64_t t = convert(e.tick);
        // TickEvent stores a 32-bit tick, so a later event is rejected rather than wrapped.
        if (t > 0xFFFFFFFFull) throw MidiError{"an event lies beyond 2^32 ticks"};
        TickEvent te = e.event;
        te.tick = static_cast<uint32_t>(t);
        out.push_back(te);
    }
}

// Byte by byte: GCC 12 warns falsely about vector::insert of short lists.
void append(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) out.push_back(b);
}

// Fills the low seven-bit group first, then emits the groups in reverse, so the continuation bit
// is set on all but the last byte written. Example: 128 gives 0x81 0x00.
void putVlq(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[5];
    int n = 0;
    bytes[n++] = v & 0x7F;
    while (v >>= 7) bytes[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n) out.push_back(bytes[--n]);
}

}  // namespace

// Turns a MidiError into false plus its message.
bool readMidi(const uint8_t* data, size_t size, std::vector<TickEvent>& events, double& tempo, std::string& error) {
    try {
        parse(data, size, events, tempo);
    } catch (const MidiError& e) {
        error = e.message;
        return false;
    }
    return true;
}

// Writes a format-0 file with one track at kTicksPerBeat per beat. A single tempo event comes
// first, then the sorted events as deltas, then end-of-track.
std::vector<uint8_t> writeMidi(const std::vector<TickEvent>& input, double tempo) {
    std::vector<TickEvent> events = input;
    sortTickEvents(events);
    std::vector<uint8_t> track;
    // Example: 120 bpm gives lround(60e6 / 120) = 500000 microseconds per beat, the three bytes
    // written next.
    const uint32_t us = static_cast<uint32_t>(std::lround(60.0e6 / tempo));
    append(track, {0x00, 0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
                               static_cast<uint8_t>(us)});
    uint32_t previous = 0;
    for (const TickEvent& e : events) {
        // The events are sorted by tick, so each delta is the gap since the previous event.
        putVlq(track, e.tick - previous);
        previous = e.tick;
        const uint8_t channel = static_cast<uint8_t>(e.channel & 0x0F);
        // Note-offs are written with velocity 0. Anything that is neither note-on nor note-off is
        // written as a control change.
        if (e.kind == NoteOn) append(track, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(e.data1), static_cast<uint8_t>(e.data2)});
        else if (e.kind == NoteOff) append(track, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(e.data1), 0});
        else append(track, {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(e.data1), static_cast<uint8_t>(e.data2)});
    }
    // The track ends with a zero delta and the end-of-track meta event.
    append(track, {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file;
    // MThd with length 6, format 0, one track and the division, followed by the MTrk id.
    append(file, {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, kTicksPerBeat >> 8, kTicksPerBeat & 0xFF, 'M', 'T', 'r', 'k'});
    const uint32_t length = static_cast<uint32_t>(track.size());
    // The track length comes big-endian after the MTrk id, then the track bytes.
    append(file, {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

}  // namespace velmora::tool
