// The song encoder, the inverse of buildEventList.
#include "sequencer/song_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "engine/byte_order.h"

namespace velmora {

// Output samples per tick at 44,100 samples a second. For example, tempo 120 with 480 ticks per
// beat gives 2,646,000 / 57,600 = 45.9375.
double samplesPerTickFor(double tempo, double ticksPerBeat) { return 44100.0 * 60.0 / (tempo * ticksPerBeat); }

// Checks each event and files it into a per-channel list. Gathers every list's tick increments
// into one sorted table, fills streams 51 to 58, then writes 61 16-bit stream lengths followed by
// the streams' bytes.
bool encodeSong(const std::vector<TickEvent>& events, double samplesPerTick, std::vector<uint8_t>& blob,
                std::string& error) {
    if (events.size() > kMaxEvents) {
        error = "more than 262144 events";
        return false;
    }
    constexpr int kLists = 2 + kControllersPerChannel;
    // On each channel, list 0 is NoteOn, list 1 is NoteOff and list 2 + n is controller n, so
    // controller 5 on channel 3 lands in lists[3][7].
    std::vector<const TickEvent*> lists[16][kLists];
    for (const TickEvent& e : events) {
        const std::string where = "event at tick " + std::to_string(e.tick) + " on channel " + std::to_string(e.channel);
        if (e.channel < 0 || e.channel > 15) {
            error = where + ": channel must be 0..15";
            return false;
        }
        int list = 0;
        if (e.kind == NoteOn) {
            if (e.data1 < 0 || e.data1 > 127 || e.data2 < 0 || e.data2 > 127) {
                error = where + ": key and velocity must be 0..127";
                return false;
            }
        } else if (e.kind == NoteOff) {
            // A NoteOff's data2 is never checked because it is never written.
            if (e.data1 < 0 || e.data1 > 127) {
                error = where + ": key must be 0..127";
                return false;
            }
            list = 1;
        } else {
            if (e.data1 < 0 || e.data1 >= kControllersPerChannel || e.data2 < 0 || e.data2 > 127) {
                error = where + ": controller must be 0..33 and its value 0..127";
                return false;
            }
            list = 2 + e.data1;
        }
        lists[e.channel][list].push_back(&e);
    }
    std::map<uint32_t, uint16_t> deltaIndex;
    for (auto& channel : lists)
        for (auto& list : channel) {
            // A stable sort keeps the input order among equal ticks, and the step between them
            // becomes increment 0.
            std::stable_sort(list.begin(), list.end(), [](const TickEvent* a, const TickEvent* b) { return a->tick < b->tick; });
            uint32_t previous = 0;
            for (const TickEvent* e : list) {
                // Each increment is measured from the previous event of the same list, and the
                // first from tick 0. Ticks 10, 30, 30 give 10, 20, 0. The map keeps each increment
                // once, in ascending order.
                deltaIndex[e->tick - previous] = 0;
                previous = e->tick;
            }
        }
    if (deltaIndex.size() > kMaxDeltaEntries) {
        error = std::to_string(deltaIndex.size()) + " distinct tick increments, more than 16384";
        return false;
    }
    for (auto [delta, index] : deltaIndex) {
        if (delta > 0xFFFFFF) {
            error = "a tick increment of " + std::to_string(delta) + " does not fit 24 bits";
            return false;
        }
    }
    std::vector<uint8_t> streams[kSongStreams];
    // The counts stream starts with the bit pattern of samplesPerTick, then the table size, then
    // one 32-bit count for each of the 16 × 36 lists.
    putLittleEndian(streams[StreamCounts], std::bit_cast<uint64_t>(samplesPerTick));
    putLittleEndian(streams[StreamCounts], static_cast<uint32_t>(deltaIndex.size()));
    uint16_t next = 0;
    for (auto& [delta, index] : deltaIndex) {
        // Indices follow ascending increment order, so index 0 is the smallest increment.
        index = next++;
        streams[StreamDeltaLow].push_back(static_cast<uint8_t>(delta));
        streams[StreamDeltaMid].push_back(static_cast<uint8_t>(delta >> 8));
        streams[StreamDeltaHigh].push_back(static_cast<uint8_t>(delta >> 16));
    }
    for (auto& channel : lists)
        for (int l = 0; l < kLists; ++l) {
            const auto& list = channel[l];
            // The count is written even for an empty list, so every list keeps its fixed place in
            // the order.
            putLittleEndian(streams[StreamCounts], static_cast<uint32_t>(list.size()));
            uint32_t previousTick = 0;
            int32_t previousFirst = 0, previousSecond = 0;
            for (const TickEvent* e : list) {
                putLittleEndian(streams[StreamDeltaIndex], deltaIndex[e->tick - previousTick]);
                previousTick = e->tick;
                if (l == 0) {
                    // Keys and velocities are stored as the 8-bit wrapped difference from the
                    // previous event in the same list, starting from 0. Key 60 after 64 gives -4,
                    // stored as byte 0xFC.
                    streams[StreamKeys].push_back(static_cast<uint8_t>(static_cast<int8_t>(e->data1 - previousFirst)));
                    streams[StreamVelocities].push_back(static_cast<uint8_t>(static_cast<int8_t>(e->data2 - previousSecond)));
                    previousFirst = e->data1;
                    previousSecond = e->data2;
                } else if (l == 1) {
                    streams[StreamKeys].push_back(static_cast<uint8_t>(static_cast<int8_t>(e->data1 - previousFirst)));
                    previousFirst = e->data1;
                } else {
                    // Controller lists difference-code the value (data2), reusing previousFirst as
                    // the previous value.
                    streams[StreamValues].push_back(static_cast<uint8_t>(static_cast<int8_t>(e->data2 - previousFirst)));
                    previousFirst = e->data2;
                }
            }
        }
    blob.clear();
    for (auto& s : streams) {
        // Each length must fit 16 bits. Streams this encoder never fills get length 0.
        if (s.size() > 0xFFFF) {
            error = "a stream of the song is longer than 65535 bytes";
            return false;
        }
        putLittleEndian(blob, static_cast<uint16_t>(s.size()));
    }
    // The stream bytes follow the 122-byte length table, in stream order.
    for (auto& s : streams) blob.insert(blob.end(), s.begin(), s.end());
    return true;
}

}  // namespace velmora
