// Loading and compiling a piece's assets for velmora-tool (see piece_sources.h).
#include "tools/piece_sources.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "player/piece_files.h"
#include "player/sample_bank.h"
#include "sequencer/song.h"
#include "tools/patch_text.h"
#include "tools/samples.h"
#include "tools/song_tools.h"
#include "tools/tool_io.h"

namespace velmora::tool {
namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool looksLikeText(const std::vector<uint8_t>& bytes) {
    return std::find(bytes.begin(), bytes.end(), uint8_t{0}) == bytes.end();
}

}  // namespace

bool isMidiFile(const std::string& path) {
    std::vector<uint8_t> head;
    std::string ignored;
    if (endsWith(path, ".mid") || endsWith(path, ".midi") || endsWith(path, ".MID")) return true;
    return readWholeFile(path, head, ignored) && head.size() >= 4 && std::memcmp(head.data(), "MThd", 4) == 0;
}

bool compilePatchFile(const std::string& path, Patch& patch, std::string& error) {
    std::string text;
    return readTextFile(path, text, error) && compilePatchText(text, path, patch, error);
}

bool loadPatchBinary(const std::string& path, Patch& patch, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    if (!parsePatch(bytes.data(), bytes.size(), patch, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool songFromSource(const std::string& path, std::vector<uint8_t>& blob, std::string& error) {
    std::vector<TickEvent> events;
    double tempo = 0;
    if (isMidiFile(path)) {
        std::vector<uint8_t> bytes;
        if (!readWholeFile(path, bytes, error)) return false;
        if (!readMidi(bytes.data(), bytes.size(), events, tempo, error)) {
            error = path + ": " + error;
            return false;
        }
    } else {
        std::string text;
        if (!readTextFile(path, text, error) || !compileScore(text, path, events, tempo, error)) return false;
    }
    if (!buildSong(events, tempo, blob, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool compileSourceFolder(const std::string& dir, PieceData& piece, std::string& error) {
    namespace fs = std::filesystem;
    Patch patch;
    if (!compilePatchFile(dir + "/piece.patch", patch, error) || !songFromSource(dir + "/piece.score", piece.song, error))
        return false;
    piece.patch = serializePatch(patch);
    std::vector<std::string> wavs;
    std::error_code ec;
    if (fs::is_directory(dir + "/samples", ec))
        for (const auto& entry : fs::directory_iterator(dir + "/samples"))
            if (entry.path().extension() == ".wav") wavs.push_back(entry.path().string());
    std::sort(wavs.begin(), wavs.end());
    return buildSampleRecords(wavs, 0, piece.samples, error);  // each source is at its record's rate
}

bool loadPiece(const std::string& patchPath, const std::string& songPath, const std::string& samplesPath,
               PieceData& piece, std::string& error) {
    Patch patch;
    if (!readWholeFile(patchPath, piece.patch, error)) return false;
    if (!parsePatch(piece.patch.data(), piece.patch.size(), patch, error)) {
        if (!looksLikeText(piece.patch)) {
            error = patchPath + ": " + error;
            return false;
        }
        if (!compilePatchFile(patchPath, patch, error)) return false;
        piece.patch = serializePatch(patch);
    }
    if (!readWholeFile(songPath, piece.song, error)) return false;
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    if (!splitSongBlob(piece.song.data(), piece.song.size(), streams, error) || !buildEventList(streams, events, error)) {
        if (!isMidiFile(songPath) && !looksLikeText(piece.song)) {
            error = songPath + ": " + error;
            return false;
        }
        if (!songFromSource(songPath, piece.song, error)) return false;
    }
    piece.samples = {0, 0, 0, 0};
    if (!samplesPath.empty() && !readWholeFile(samplesPath, piece.samples, error)) return false;
    const bool bankOk = buildSampleBank(piece.samples.data(), piece.samples.size(), error);
    clearSampleBank();
    if (!bankOk) {
        error = (samplesPath.empty() ? std::string("samples") : samplesPath) + ": " + error;
        return false;
    }
    return true;
}

}  // namespace velmora::tool
