// Song checks, decoding to ticks, and the statistics of a song blob.
#include "tools/song_tools.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "engine/byte_order.h"
#include "player/render.h"
#include "sequencer/song.h"

namespace velmora::tool {

namespace {

// Ranks NoteOff 0, NoteOn 1 and every other kind 2, so at one tick on one channel a release sorts
// before a new strike.
int kindRank(int32_t kind) { return kind == NoteOff ? 0 : kind == NoteOn ? 1 : 2; }

// Turns samples per tick back into beats per minute at 44100 samples a second and 480 ticks per
// beat; 43.06640625 samples per tick gives 2646000 / 20671.875 = 128 bpm.
double tempoFor(double samplesPerTick) { return 44100.0 * 60.0 / (samplesPerTick * kTicksPerBeat); }

}  // namespace

// Stable, so events equal in every compared field keep their input order. Two NoteOffs with the
// same tick, channel and key count as equal whatever their data2, because the last comparison
// returns false for NoteOff.
void sortTickEvents(std::vector<TickEvent>& events) {
    std::stable_sort(events.begin(), events.end(), [](const TickEvent& a, const TickEvent& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.channel != b.channel) return a.channel < b.channel;
        if (a.kind != b.kind) return kindRank(a.kind) < kindRank(b.kind);
        if (a.data1 != b.data1) return a.data1 < b.data1;
        return a.kind != NoteOff && a.data2 < b.data2;
    });
}

bool buildSong(const std::vector<TickEvent>& events, double tempo, std::vector<uint8_t>& blob, std::string& error) {
    // The negated comparison also rejects NaN, which fails every comparison; isfinite rejects
    // infinity.
    if (!(tempo > 0.0) || !std::isfinite(tempo)) {
        error = "the tempo must be a positive number";
        return false;
    }
    const double samplesPerTick = samplesPerTickFor(tempo, kTicksPerBeat);
    for (const TickEvent& e : events) {
        // An event starts on the floor of tick times samples per tick, and it must land strictly
        // before kOutputFrames.
        const double frame = std::floor(static_cast<double>(e.tick) * samplesPerTick);
        if (frame >= static_cast<double>(kOutputFrames)) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", frame / kSampleRate);
            error = "an event at tick " + std::to_string(e.tick) + " (" + seconds +
                    " s) lies beyond the end of the 315-second piece";
            return false;
        }
    }
    // Reached only when every event fits; a rejected event returns before encodeSong is called.
    return encodeSong(events, samplesPerTick, blob, error);
}

bool decodeSongTicks(const uint8_t* blob, size_t size, std::vector<TickEvent>& events, double& tempo, std::string& error) {
    SongStream streams[kSongStreams];
    std::vector<Event> checked;
    // This first pass only validates the blob; the decoded `checked` list is not used further.
    if (!splitSongBlob(blob, size, streams, error) || !buildEventList(streams, checked, error)) return false;
    // The player's decoder has checked every read; walk the streams again,
    // keeping the tick sums.
    SongStream s[kSongStreams];
    // A second, unread set of streams is needed because buildEventList has advanced the read
    // positions in `streams`. This split's result goes unchecked since the same blob has just
    // split.
    splitSongBlob(blob, size, s, error);
    // Returns where the next n bytes of a stream begin and advances that stream's position past
    // them, with no bound check of its own.
    auto take = [&](int stream, size_t n) {
        const uint8_t* p = s[stream].data + s[stream].position;
        s[stream].position += static_cast<uint32_t>(n);
        return p;
    };
    auto u32 = [&](int stream) {
        const uint8_t* p = take(stream, 4);
        return readU32(p);
    };
    // The counts stream opens with the 8-byte little-endian bit pattern of the samples-per-tick
    // double, then the u32 size of the delta table.
    const uint64_t bits = readLittleEndian<uint64_t>(take(StreamCounts, 8));
    tempo = tempoFor(std::bit_cast<double>(bits));
    const uint32_t n = u32(StreamCounts);
    std::vector<uint32_t> delta(n);
    // Each delta is 24 bits spread over three byte streams, entry i taking byte i of each: bytes
    // 0x10, 0x02, 0x00 give 0x000210 = 528.
    for (uint32_t i = 0; i < n; ++i)
        delta[i] = *take(StreamDeltaLow, 1) | (*take(StreamDeltaMid, 1) << 8) | (*take(StreamDeltaHigh, 1) << 16);
    events.clear();
    // Every channel has one list of NoteOns, one of NoteOffs and one per controller, each preceded
    // by its u32 count in the counts stream.
    for (int ch = 0; ch < 16; ++ch)
        for (int list = 0; list < 2 + kControllersPerChannel; ++list) {
            const uint32_t count = u32(StreamCounts);
            // Tick and values restart at zero for each list. Each event adds the delta-table entry
            // its 16-bit index names to the tick, and adds a signed byte to the running key or
            // value: key bytes 60, 4, -2 give keys 60, 64, 62.
            uint32_t tick = 0;
            int32_t first = 0, second = 0;
            for (uint32_t j = 0; j < count; ++j) {
                const uint8_t* ip = take(StreamDeltaIndex, 2);
                tick += delta[readU16(ip)];
                TickEvent e{tick, ch, NoteOn, 0, 0};
                if (list == 0) {
                    first += static_cast<int8_t>(*take(StreamKeys, 1));
                    second += static_cast<int8_t>(*take(StreamVelocities, 1));
                    e.data1 = first;
                    e.data2 = second;
                } else if (list == 1) {
                    first += static_cast<int8_t>(*take(StreamKeys, 1));
                    e.kind = NoteOff;
                    e.data1 = first;
                } else {
                    first += static_cast<int8_t>(*take(StreamValues, 1));
                    e.kind = ControlChange;
                    // List 2 is controller 0, list 3 controller 1, and so on.
                    e.data1 = list - 2;
                    e.data2 = first;
                }
                events.push_back(e);
            }
        }
    // The lists arrive grouped by channel and kind, so sorting merges them into tick order.
    sortTickEvents(events);
    return true;
}

bool songStatistics(const uint8_t* blob, size_t size, std::string& text, std::string& error) {
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    // Decoding through buildEventList leaves each stream's position at what it read, which the
    // stream line compares with its length.
    if (!splitSongBlob(blob, size, streams, error) || !buildEventList(streams, events, error)) return false;
    std::ostringstream out;
    out << "size " << size << " bytes\n";
    out << "streams (index: bytes, read):";
    // Empty streams are left out of the line.
    for (int k = 0; k < kSongStreams; ++k)
        if (streams[k].length != 0)
            out << " " << k << ": " << streams[k].length << (streams[k].position == streams[k].length ? "" : " (not all read)");
    out << "\n";
    // The delta table, read straight from its streams.
    const SongStream& header = streams[StreamCounts];
    // The header and delta table are read from the stream data directly, apart from the read
    // positions.
    const double samplesPerTick = std::bit_cast<double>(readLittleEndian<uint64_t>(header.data));
    const uint32_t n = readU32(header.data + 8);
    uint32_t smallest = 0xFFFFFFFF, largest = 0;
    bool increasing = true;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t d = streams[StreamDeltaLow].data[i] | (streams[StreamDeltaMid].data[i] << 8) |
                           (streams[StreamDeltaHigh].data[i] << 16);
        // Compared with the largest entry so far, so any entry not above every earlier one clears
        // the flag.
        if (i > 0 && d <= largest) increasing = false;
        smallest = std::min(smallest, d);
        largest = std::max(largest, d);
    }
    char line[256];
    std::snprintf(line, sizeof line, "samples per tick %.10g (%.6g bpm at 480 ticks per beat)\n", samplesPerTick,
                  tempoFor(samplesPerTick));
    out << line;
    out << "delta table: " << n << " entries";
    if (n) out << ", " << smallest << " to " << largest << (increasing ? ", strictly increasing" : "");
    out << "\n";
    int kinds[3] = {0, 0, 0};
    // These sentinels are never printed: each range is printed only when its kind has at least one
    // event.
    int keyLow = 1 << 30, keyHigh = -(1 << 30), velLow = 1 << 30, velHigh = -(1 << 30), valLow = 1 << 30, valHigh = -(1 << 30);
    std::map<int, int> perController;
    struct ChannelCounts {
        int on = 0, off = 0;
        std::map<int, int> controllers;
    } channels[16];
    // The latest NoteOn time is tracked apart from the last event, which may be a NoteOff or
    // ControlChange.
    uint32_t lastNoteOn = 0;
    for (const Event& e : events) {
        ++kinds[e.kind];
        ChannelCounts& c = channels[e.channel];
        if (e.kind == NoteOn) {
            ++c.on;
            keyLow = std::min(keyLow, e.data1);
            keyHigh = std::max(keyHigh, e.data1);
            velLow = std::min(velLow, e.data2);
            velHigh = std::max(velHigh, e.data2);
            lastNoteOn = std::max(lastNoteOn, e.time);
        } else if (e.kind == NoteOff) {
            ++c.off;
            keyLow = std::min(keyLow, e.data1);
            keyHigh = std::max(keyHigh, e.data1);
        } else {
            ++c.controllers[e.data1];
            ++perController[e.data1];
            valLow = std::min(valLow, e.data2);
            valHigh = std::max(valHigh, e.data2);
        }
    }
    out << events.size() << " events: " << kinds[NoteOn] << " NoteOn, " << kinds[NoteOff] << " NoteOff, "
        << kinds[ControlChange] << " ControlChange\n";
    if (kinds[NoteOn] + kinds[NoteOff]) out << "keys " << keyLow << " to " << keyHigh << "\n";
    if (kinds[NoteOn]) out << "velocities " << velLow << " to " << velHigh << "\n";
    if (kinds[ControlChange]) {
        out << "controller values " << valLow << " to " << valHigh << "; controllers used:";
        for (auto& [k, count] : perController) out << " " << k << " (" << count << ")";
        out << "\n";
    }
    if (!events.empty()) {
        uint32_t zeros = 0;
        for (const Event& e : events)
            if (e.time == 0) ++zeros;
        // The range is the times of the list's first and last entries as buildEventList returned
        // it. Seconds divide by 44100.
        std::snprintf(line, sizeof line, "times %u (%u events) to %u (%.3f s); last NoteOn at %u (%.3f s)\n", events.front().time,
                      zeros, events.back().time, events.back().time / 44100.0, lastNoteOn, lastNoteOn / 44100.0);
        out << line;
        // Busiest block and same-time coincidences per channel.
        uint32_t busiest = 0, busiestBlock = 0, run = 0, block = 0xFFFFFFFF;
        for (const Event& e : events) {
            if (e.time / 16 != block) {
                block = e.time / 16;
                run = 0;
            }
            if (++run > busiest) {
                busiest = run;
                busiestBlock = block;
            }
        }
        out << "busiest block: " << busiest << " events (block " << busiestBlock << ")\n";
        // The set keeps each time, channel and kind once, so a pair is counted once however many
        // events share it.
        std::set<std::tuple<uint32_t, int, int>> seen;  // time, channel, kind
        for (const Event& e : events) seen.insert({e.time, e.channel, e.kind});
        int onAndCc = 0, onAndOff = 0;
        for (const auto& [time, channel, kind] : seen)
            if (kind == NoteOn) {
                if (seen.count({time, channel, ControlChange})) ++onAndCc;
                if (seen.count({time, channel, NoteOff})) ++onAndOff;
            }
        out << "same time on one channel: " << onAndCc << " NoteOn with ControlChange, " << onAndOff
            << " NoteOn with NoteOff\n";
    }
    out << "channel  NoteOn  NoteOff  ControlChange (controller: count)\n";
    for (int ch = 0; ch < 16; ++ch) {
        const ChannelCounts& c = channels[ch];
        std::snprintf(line, sizeof line, "%7d %7d %8d  ", ch, c.on, c.off);
        out << line;
        // A dash marks a channel without controller events.
        if (c.controllers.empty()) out << "-";
        bool first = true;
        for (auto& [k, count] : c.controllers) {
            out << (first ? "" : ", ") << k << ": " << count;
            first = false;
        }
        out << "\n";
    }
    text = out.str();
    return true;
}

}  // namespace velmora::tool
