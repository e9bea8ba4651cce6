// Sorting a piece's files by kind and compiling each.
#include "tools/piece_sources.h"

#include <algorithm>
#include <filesystem>

#include "player/piece_files.h"
#include "sequencer/song.h"
#include "tools/samples.h"

namespace velmora::tool {

namespace {

namespace fs = std::filesystem;

enum class Kind { PatchText, Score, Midi, Wav, Binary };

// The extension is lower-cased, so .PATCH or .Mid sort like their lower-case forms. An unknown or
// missing extension is Binary and gets sorted by content later.
Kind kindOf(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".patch") return Kind::PatchText;
    if (extension == ".score") return Kind::Score;
    if (extension == ".mid" || extension == ".midi") return Kind::Midi;
    if (extension == ".wav") return Kind::Wav;
    return Kind::Binary;
}

// One path each for the patch, the song and a sample-record file, plus any number of WAVs.
struct Found {
    std::string patch, song, samples;
    std::vector<std::string> wavs;
};

// Fills an empty slot. A second file of the same kind fails with both paths named, so a piece
// never has two patches, songs or sample files.
bool place(std::string& slot, const std::string& path, const char* what, std::string& error) {
    if (!slot.empty()) {
        error = path + ": a second " + what + " (the first is " + slot + ")";
        return false;
    }
    slot = path;
    return true;
}

// A piece folder: its two text files and its samples/ WAVs in name order.
void expandFolder(const std::string& dir, std::vector<std::string>& files, SourceFiles& read) {
    // Both text files are listed whether or not they exist, so a missing one fails later when it
    // is read.
    files.push_back((fs::path(dir) / "piece.patch").string());
    files.push_back((fs::path(dir) / "piece.score").string());
    const fs::path samples = fs::path(dir) / "samples";
    std::error_code ec;
    // With no samples/ folder, or an error checking it, there are no WAVs and no folder to record
    // in read.
    if (!fs::is_directory(samples, ec)) return;
    read.wavFolders.push_back(samples.string());
    std::vector<std::string> wavs;
    for (const auto& entry : fs::directory_iterator(samples, ec))
        if (kindOf(entry.path().string()) == Kind::Wav) wavs.push_back(entry.path().string());
    // Sorted so that sample slots follow file names rather than directory order.
    std::sort(wavs.begin(), wavs.end());
    files.insert(files.end(), wavs.begin(), wavs.end());
}

// A binary file is whichever of the three formats it parses as; sample
// records are what is left, checked when the piece starts.
bool sortBinary(const std::string& path, Found& found, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes, error)) return false;
    Patch patch;
    std::string ignored;
    // Tried as a patch first, then as a song. Parse messages are discarded because a failure only
    // means trying the next format, and a file that is neither is taken as sample records.
    if (parsePatch(bytes.data(), bytes.size(), patch, ignored)) return place(found.patch, path, "patch", error);
    SongStream streams[kSongStreams];
    if (splitSongBlob(bytes.data(), bytes.size(), streams, ignored)) return place(found.song, path, "song", error);
    return place(found.samples, path, "sample file", error);
}

}  // namespace

bool compilePieceSources(const std::vector<std::string>& arguments, PieceData& piece, Timeline& timeline,
                         ChannelNames& names, SourceFiles& read, std::string& error) {
    // Reset so that read describes only this call.
    read = {};
    std::vector<std::string> files;
    for (const std::string& argument : arguments) {
        std::error_code ec;
        if (fs::is_directory(argument, ec)) expandFolder(argument, files, read);
        else files.push_back(argument);
    }
    // Recorded before anything is parsed, so the caller has the list even when compiling fails.
    read.files = files;

    Found found;
    for (const std::string& path : files) {
        bool placed = true;
        switch (kindOf(path)) {
        case Kind::PatchText: placed = place(found.patch, path, "patch", error); break;
        case Kind::Score:
        case Kind::Midi: placed = place(found.song, path, "song", error); break;
        case Kind::Wav: found.wavs.push_back(path); break;
        case Kind::Binary: placed = sortBinary(path, found, error); break;
        }
        if (!placed) return false;
    }
    // When both are missing, the message names only the patch.
    if (found.patch.empty() || found.song.empty()) {
        error = std::string("no ") + (found.patch.empty() ? "patch" : "song") +
                " among the sources (a patch and a song are needed: .patch text or a binary patch, a .score, .mid or "
                "binary song)";
        return false;
    }
    if (!found.samples.empty() && !found.wavs.empty()) {
        error = found.samples + ": sample records and WAV files given together; give one or the other";
        return false;
    }

    PieceData result;
    PatchInput patch;
    SongInput song;
    // An empty score path: a binary song's timeline here has no sections.
    if (!loadPatch(found.patch, patch, error) || !loadSong(found.song, "", song, error)) return false;
    result.patch = std::move(patch.bytes);
    result.song = std::move(song.blob);
    if (!found.wavs.empty()) {
        // Each file at its own rate, as the built-in piece's are made.
        if (!buildSampleRecords(found.wavs, 0, result.samples, error)) return false;
    } else if (!found.samples.empty()) {
        if (!readWholeFile(found.samples, result.samples, error)) return false;
    } else {
        // Four zero bytes: an empty record set, as in loadPiece.
        result.samples = {0, 0, 0, 0};
    }
    // Outputs are written only after every step succeeds, so on failure piece, timeline and names
    // keep their earlier values.
    piece = std::move(result);
    timeline = std::move(song.timeline);
    names = std::move(patch.names);
    return true;
}

}  // namespace velmora::tool
