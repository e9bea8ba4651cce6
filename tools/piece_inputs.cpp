// Loading a piece's song and patch from binaries or sources.
#include "tools/piece_inputs.h"

#include <algorithm>
#include <cstring>

#include "player/piece_files.h"
#include "player/sample_bank.h"
#include "sequencer/song.h"
#include "tools/tool_io.h"

namespace velmora::tool {

namespace {

// Case-sensitive match; a suffix longer than s gives false before compare is reached.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A path ending in .mid, .midi or .MID, or bytes that begin with the four-byte MIDI header tag,
// count as MIDI. Other casings such as .Mid fall back to the content check.
bool isMidi(const std::string& path, const std::vector<uint8_t>& bytes) {
    return endsWith(path, ".mid") || endsWith(path, ".midi") || endsWith(path, ".MID") ||
           (bytes.size() >= 4 && std::memcmp(bytes.data(), "MThd", 4) == 0);
}

// Binary songs and patches hold NUL bytes (their length fields and words);
// sources are text.
bool isText(const std::vector<uint8_t>& bytes) { return std::find(bytes.begin(), bytes.end(), 0) == bytes.end(); }

// Both source kinds reduce to tick events plus a tempo, which buildSong packs into the binary
// song. Score errors are left as compileScore wrote them, while MIDI and buildSong errors gain the
// path prefix here. The timeline is written only on success.
bool compileSongBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::vector<uint8_t>& blob,
                      Timeline* timeline, std::string& error) {
    std::vector<TickEvent> events;
    double tempo = 0;
    // Section marks come only from a score, so a MIDI file's timeline carries just its tempo.
    std::vector<SectionMark> marks;
    const bool midi = isMidi(path, bytes);
    if (midi) {
        if (!readMidi(bytes.data(), bytes.size(), events, tempo, error)) {
            error = path + ": " + error;
            return false;
        }
    } else if (!compileScore(std::string(bytes.begin(), bytes.end()), path, events, tempo, error, &marks)) {
        return false;
    }
    if (!buildSong(events, tempo, blob, error)) {
        error = path + ": " + error;
        return false;
    }
    // MIDI gets a plain timeline at the samples per tick for its tempo at kTicksPerBeat; a score's
    // timeline also takes its section marks.
    if (timeline != nullptr)
        *timeline = midi ? Timeline(samplesPerTickFor(tempo, kTicksPerBeat)) : Timeline::fromScore(tempo, marks);
    return true;
}

// A checked song's timeline at its own samples per tick (the first word of
// its counts stream).
Timeline songTimeline(const SongStream (&streams)[kSongStreams]) {
    double samplesPerTick = 0;
    // The first eight bytes of the counts stream hold a double. memcpy reads it whatever the
    // alignment, which relies on the song having been split and checked first.
    std::memcpy(&samplesPerTick, streams[StreamCounts].data, sizeof samplesPerTick);
    return Timeline(samplesPerTick);
}

// Sets bit n for each channel with at least one NoteOn, and other event kinds are ignored. For
// example, notes on channels 0 and 3 give 0x0009.
uint16_t channelsPlaying(const std::vector<Event>& events) {
    uint16_t playing = 0;
    for (const Event& e : events)
        if (e.kind == NoteOn) playing = static_cast<uint16_t>(playing | (1u << e.channel));
    return playing;
}

}  // namespace

bool songFromSource(const std::string& path, std::vector<uint8_t>& blob, Timeline* timeline, std::string& error) {
    std::vector<uint8_t> bytes;
    // A read failure stops before compiling, leaving error as readWholeFile set it.
    return readWholeFile(path, bytes, error) && compileSongBytes(path, bytes, blob, timeline, error);
}

bool loadSong(const std::string& path, const std::string& scorePath, SongInput& song, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    // Content decides the path: MIDI or NUL-free bytes are compiled as a source, and anything else
    // is treated as a binary song. A source already carries its own sections, so pairing it with
    // --score is refused.
    if (isMidi(path, bytes) || isText(bytes)) {
        if (!scorePath.empty()) {
            error = path + " is already a source, and --score " + scorePath + " is for a binary song";
            return false;
        }
        return compileSongBytes(path, bytes, song.blob, &song.timeline, error);
    }
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    std::string warning;
    // The binary is split and its events built only as a check before it is accepted. A warning
    // from the split is printed but does not fail the load.
    if (!splitSongBlob(bytes.data(), bytes.size(), streams, error, &warning) || !buildEventList(streams, events, error)) {
        error = path + ": " + error;
        return false;
    }
    if (!warning.empty()) warn(path + ": " + warning);
    // Without a score the timeline comes from the blob's own samples per tick, so it has no
    // sections.
    song.timeline = songTimeline(streams);
    if (!scorePath.empty()) {
        std::vector<uint8_t> compiled;
        Timeline timeline;
        if (!songFromSource(scorePath, compiled, &timeline, error)) return false;
        // Byte-for-byte comparison: the score's sections are adopted only if the score compiles to
        // exactly this song.
        if (compiled != bytes) {
            error = "the score " + scorePath + " does not compile to the song " + path +
                    " (rebuild the song, or give the score in its place)";
            return false;
        }
        song.timeline = timeline;
    }
    // The bytes read from the file are kept, not the recompiled copy.
    song.blob = std::move(bytes);
    return true;
}

bool compilePatchFile(const std::string& path, Patch& patch, std::string& error, ChannelNames* names) {
    std::string text;
    return readTextFile(path, text, error) && compilePatchText(text, path, patch, error, names);
}

// Unlike loadPatch, this does not run validatePatch. A parse warning is printed, not fatal.
bool loadPatchBinary(const std::string& path, Patch& patch, std::string& error) {
    std::vector<uint8_t> bytes;
    std::string warning;
    if (!readWholeFile(path, bytes, error)) return false;
    if (!parsePatch(bytes.data(), bytes.size(), patch, error, &warning)) {
        error = path + ": " + error;
        return false;
    }
    if (!warning.empty()) warn(path + ": " + warning);
    return true;
}

bool loadPatch(const std::string& path, PatchInput& input, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    // Cleared up front so that a binary patch leaves every name empty, even when the PatchInput is
    // reused.
    input.names.fill("");
    if (isText(bytes)) {
        if (!compilePatchText(std::string(bytes.begin(), bytes.end()), path, input.patch, error, &input.names)) return false;
        // The compiled text is serialized so that input.bytes holds the binary form on both paths;
        // compilePatchText has already validated it.
        input.bytes = serializePatch(input.patch);
        return true;
    }
    std::string warning;
    if (!parsePatch(bytes.data(), bytes.size(), input.patch, error, &warning)) {
        error = path + ": " + error;
        return false;
    }
    if (!warning.empty()) warn(path + ": " + warning);
    // A binary patch that parses can still fail validatePatch, so both paths end with a validated
    // patch.
    if (const std::string problem = validatePatch(input.patch); !problem.empty()) {
        error = path + ": " + problem;
        return false;
    }
    input.bytes = std::move(bytes);
    return true;
}

bool loadPiece(const std::string& patchPath, const std::string& songPath, const std::string& scorePath,
               const std::string& samplesPath, PieceInput& piece, std::string& error) {
    PatchInput patch;
    SongInput song;
    if (!loadPatch(patchPath, patch, error) || !loadSong(songPath, scorePath, song, error)) return false;
    piece.data.patch = std::move(patch.bytes);
    piece.data.song = std::move(song.blob);
    piece.names = patch.names;
    piece.timeline = song.timeline;
    // Four zero bytes stand for a sample file with no records; a given samples path replaces them.
    piece.data.samples = {0, 0, 0, 0};  // no records
    if (!samplesPath.empty() && !readWholeFile(samplesPath, piece.data.samples, error)) return false;
    // The bank is built only to check the sample bytes, and it is cleared straight away, whether
    // or not the build worked. The error is reported after that.
    const bool bankBuilt = buildSampleBank(piece.data.samples.data(), piece.data.samples.size(), error);
    clearSampleBank();
    if (!bankBuilt) {
        // With no samples path the message names "samples", the empty record set.
        error = (samplesPath.empty() ? std::string("samples") : samplesPath) + ": " + error;
        return false;
    }
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    // The song is split again here to collect its events for channelsPlaying, since the
    // compiled-source path of loadSong never split it.
    if (!splitSongBlob(piece.data.song.data(), piece.data.song.size(), streams, error) ||
        !buildEventList(streams, events, error)) {
        error = songPath + ": " + error;
        return false;
    }
    piece.playing = channelsPlaying(events);
    return true;
}

// data is taken by value and moved in only after the song checks out, so on failure piece keeps
// its earlier data. Names are cleared because binaries carry none, and the samples are not checked
// here.
bool pieceFromData(PieceData data, PieceInput& piece, std::string& error) {
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    if (!splitSongBlob(data.song.data(), data.song.size(), streams, error) || !buildEventList(streams, events, error))
        return false;
    piece.timeline = songTimeline(streams);
    piece.names.fill("");
    piece.playing = channelsPlaying(events);
    piece.data = std::move(data);
    return true;
}

std::string channelLabel(int channel, const ChannelNames& names) {
    // channel must be in 0..kChannels-1, since it indexes names directly.
    const std::string& name = names[static_cast<size_t>(channel)];
    return std::to_string(channel) + (name.empty() ? "" : " " + name);
}

// Splits on commas and ORs one bit per item into mask, so a repeated item just sets the same bit
// again. An empty item, as in "3,,4" or an empty text, is neither a number nor a name and fails.
bool parseChannelList(const std::string& text, const ChannelNames& names, uint16_t& mask, std::string& error) {
    mask = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int channel = -1;
        if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) {
            // Anything over three digits becomes 999, so stoi cannot overflow and the range check
            // rejects it. For example, "0007" becomes 999 and fails, while "015" is 15.
            channel = item.size() > 3 ? 999 : std::stoi(item);
            if (channel > 15) {
                error = "channel " + item + " is above 15 (channels are 0..15)";
                return false;
            }
        } else {
            for (int ch = 0; ch < kChannels; ++ch)
                if (!item.empty() && names[static_cast<size_t>(ch)] == item) channel = ch;
            if (channel < 0) {
                std::string known;
                for (int ch = 0; ch < kChannels; ++ch)
                    if (!names[static_cast<size_t>(ch)].empty()) known += (known.empty() ? "" : ", ") + channelLabel(ch, names);
                error = "'" + item + "' is not a channel (a number 0..15" +
                        (known.empty() ? std::string(", or a name given in patch text") : ", or a name: " + known) + ")";
                return false;
            }
        }
        mask = static_cast<uint16_t>(mask | (1u << channel));
        // No comma left means the last item has been added.
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace velmora::tool
