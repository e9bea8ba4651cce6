// Songs for velmora-tool: the plain-text score, Standard MIDI Files in and
// out, the checks before encoding, and the statistics of a song blob.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/song_builder.h"

namespace velmora::tool {

constexpr int kTicksPerBeat = 480;

// A named section mark of a score: `section NAME at bar N[.BEAT]`, bars of
// four beats and beats counted from 0.
struct SectionMark {
    std::string name;
    uint32_t bar = 0;
    uint32_t beat = 0;  // 0..3
    int line = 0;       // of the score, for messages
};

// Compiles a score. Messages read "FILE:LINE: message". Tempo is the score's
// tempo in beats per minute (480 ticks per beat). Section marks, when asked
// for, come back in the order of their position (names are unique and no two
// marks share a position).
bool compileScore(const std::string& text, const std::string& fileName, std::vector<TickEvent>& events, double& tempo,
                  std::string& error, std::vector<SectionMark>* sections = nullptr);

// Reads a Standard MIDI File (format 0 or 1): notes and controllers 0..33 on
// MIDI channels 0..15, times through the tempo map, requantised to 480 ticks
// per beat at the first tempo, which is returned. Messages do not name the
// file; the caller adds it.
bool readMidi(const uint8_t* data, size_t size, std::vector<TickEvent>& events, double& tempo, std::string& error);
// A format-0 file at 480 ticks per beat with one tempo; note-offs are 0x80
// with velocity 0.
std::vector<uint8_t> writeMidi(const std::vector<TickEvent>& events, double tempo);

// Checks that every event fits the piece (its frame inside the output
// buffer) and encodes the song at 480 ticks per beat at `tempo`.
bool buildSong(const std::vector<TickEvent>& events, double tempo, std::vector<uint8_t>& blob, std::string& error);

// Reads a song blob back into tick events (after checking it with the
// player's decoder), with the tempo its samples-per-tick value gives.
bool decodeSongTicks(const uint8_t* blob, size_t size, std::vector<TickEvent>& events, double& tempo, std::string& error);

// Sorted by tick, then channel, then NoteOff, NoteOn, ControlChange, then
// key or controller, then value: a canonical order to compare event lists.
void sortTickEvents(std::vector<TickEvent>& events);

// The statistics `song dump` prints; false with a message for a bad blob.
bool songStatistics(const uint8_t* blob, size_t size, std::string& text, std::string& error);

}  // namespace velmora::tool
