// velmora-tool: the authoring toolchain. Compiles patch text and scores (or
// MIDI files) to the binary formats the player reads, prints what binary
// files hold, makes sample records, renders pieces and writes the built-in
// data.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <io.h>
#define VELMORA_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VELMORA_ISATTY(fd) isatty(fd)
#endif

#include "platform/gsm610.h"
#include "platform/wav_file.h"
#include "player/offline_render.h"
#include "player/piece_files.h"
#include "player/render.h"
#include "player/sample_bank.h"
#include "sequencer/song.h"
#ifdef VELMORA_TOOL_PLAY
#include "tools/play/play_command.h"
#endif
#include "tools/patch_dump.h"
#include "tools/piece_sources.h"
#include "tools/patch_text.h"
#include "tools/piece_inputs.h"
#include "tools/render_files.h"
#include "tools/samples.h"
#include "tools/song_tools.h"
#include "tools/tool_io.h"
#ifdef VELMORA_REPORT
#include "tools/report/report_command.h"
#endif

namespace velmora::tool {
namespace {

// The built-in piece's sources in DIR (piece.patch, piece.score and the WAV
// files of samples/ in name order, slot 0 first) compiled into OUT.
bool buildBuiltin(const std::string& sources, const std::string& outDir, std::string& error) {
    // The one-element list makes compilePieceSources read a single sources folder. timeline, names
    // and read are filled as outputs but unused here; only the piece's three blobs are written.
    PieceData piece;
    Timeline timeline;
    ChannelNames names;
    SourceFiles read;
    if (!compilePieceSources({sources}, piece, timeline, names, read, error)) return false;
    std::error_code ec;
    // The error_code overload reports failure in `ec` instead of throwing. `ec` is not read
    // afterwards, so a problem with the folder only surfaces through the writes that follow.
    std::filesystem::create_directories(outDir, ec);
    // The && chain stops at the first write that fails. Files written before it stay on disk, and
    // `error` holds that one file's message.
    return writeFile(outDir + "/patch.bin", piece.patch, error) && writeFile(outDir + "/song.bin", piece.song, error) &&
           writeFile(outDir + "/samples.bin", piece.samples, error);
}

// Prints the message to standard error with the program's prefix and returns exit status 1, so
// every branch of main can end with `return fail(...)`.
int fail(const std::string& message) {
    std::fprintf(stderr, "velmora-tool: %s\n", message.c_str());
    return 1;
}

#ifdef VELMORA_FULL_TOOL
// `report` and `play` link libraries (cairo, FFTW and libebur128; SDL2 with
// its display and sound servers' clients) that cost every start some
// milliseconds to map and bind, a render's and a patch build's too. This
// program knows their command lines but runs them in VELMORA_FULL_TOOL, the
// same program linked with those libraries, beside it: it hands it the command
// line as it came, so its messages name velmora-tool as before.
int runInFullTool(char** argv) {
    // The helper is looked for in the folder of this executable. /proc/self/exe gives that folder
    // even when the program was started through a relative path or a link.
    std::filesystem::path self;
    char path[4096];
    // readlink writes no terminating NUL and returns -1 on failure, so only `length` bytes are
    // used. Without /proc, argv[0] is the fallback.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length > 0) self = std::string(path, static_cast<size_t>(length));
    else self = argv[0];
    // Example: self = /usr/local/bin/velmora-tool gives /usr/local/bin/ followed by
    // VELMORA_FULL_TOOL. A bare argv[0] such as `velmora-tool` has no parent path, so only the
    // name is used.
    const std::string program =
        self.has_parent_path() ? (self.parent_path() / VELMORA_FULL_TOOL).string() : std::string(VELMORA_FULL_TOOL);
    // Started through the PATH, without /proc: the PATH finds its neighbour too.
    if (self.has_parent_path()) execv(program.c_str(), argv);
    else execvp(program.c_str(), argv);
    // execv and execvp return only when they fail, so reaching this line means errno still holds
    // the reason the helper could not be started.
    return fail(program + ": " + std::strerror(errno) + " (it runs `report` and `play`; build the target " +
                VELMORA_FULL_TOOL + ")");
}
#endif

}  // namespace
}  // namespace velmora::tool

// Every subcommand is declared up front with CLI11 and bound to shared local variables. After
// parsing, main runs the one branch whose subcommand was parsed. Each branch returns 0, or 1
// through fail().
int main(int argc, char** argv) {
    using namespace velmora;
    using namespace velmora::tool;
    CLI::App app{"velmora-tool: compile patches and songs for velmora, inspect them, make samples and render pieces."};
    app.set_version_flag("--version", std::string("velmora-tool ") + VELMORA_VERSION);
    app.require_subcommand(1);
    // Several subcommands bind the same `input` and `output`. This works because
    // require_subcommand(1) lets only one of them be parsed per run. `sources` starts at
    // VELMORA_DATA_SOURCES, the default for `builtin --sources`.
    std::string input, output, patchPath, songPath, scorePath, samplesPath, dotPath, midiPath, sources = VELMORA_DATA_SOURCES;
    std::vector<std::string> inputs;
    uint32_t rate = kDefaultSampleRate, gsmRate = 0;

    // Each group also requires exactly one of its own subcommands, so a bare `velmora-tool patch`
    // is a usage error rather than a no-op.
    CLI::App* patchCmd = app.add_subcommand("patch", "patch text and binary patches")->require_subcommand(1);
    CLI::App* patchBuild = patchCmd->add_subcommand("build", "compile patch text to a binary patch");
    patchBuild->add_option("SRC", input, "patch text")->required();
    patchBuild->add_option("-o", output, "binary patch to write")->required()->type_name("FILE");
    CLI::App* patchDump = patchCmd->add_subcommand("dump", "print a binary patch as statistics and patch text");
    patchDump->add_option("PATCH", input, "binary patch")->required();
    patchDump->add_option("--dot", dotPath, "also write a Graphviz graph")->type_name("FILE");
    patchDump->add_option("-o", output, "write the listing here instead of standard output")->type_name("FILE");

    CLI::App* songCmd = app.add_subcommand("song", "scores, MIDI files and binary songs")->require_subcommand(1);
    CLI::App* songBuild = songCmd->add_subcommand("build", "compile a score (text) or a Standard MIDI File to a binary song");
    songBuild->add_option("IN", input, "score or .mid file")->required();
    songBuild->add_option("-o", output, "binary song to write")->required()->type_name("FILE");
    CLI::App* songDump = songCmd->add_subcommand("dump", "print the statistics of a song and the score's sections");
    songDump->add_option("SONG", input, "binary song, or a score or MIDI file (compiled on the fly)")->required();
    songDump->add_option("--score", scorePath, "the score of a binary song, for its sections")->type_name("FILE");
    songDump->add_option("--midi", midiPath, "also convert it to a Standard MIDI File")->type_name("FILE");

    CLI::App* gsmCmd = app.add_subcommand("gsm", "GSM 06.10 WAV files")->require_subcommand(1);
    CLI::App* gsmEncode = gsmCmd->add_subcommand("encode", "encode audio to a GSM 6.10 WAV (format 0x0031), mono");
    gsmEncode->add_option("IN", input, "audio file (any rate, depth, channels)")->required();
    gsmEncode->add_option("-o", output, "GSM WAV to write")->required()->type_name("FILE");
    // capture_default_str makes the help text show the starting value, 0.
    gsmEncode->add_option("--rate", gsmRate, "sample rate of the result (0 keeps the file's)")->capture_default_str();
    CLI::App* gsmDecode = gsmCmd->add_subcommand("decode", "decode a GSM 6.10 WAV to 16-bit PCM");
    gsmDecode->add_option("IN", input, "GSM WAV")->required();
    gsmDecode->add_option("-o", output, "PCM WAV to write")->required()->type_name("FILE");

    CLI::App* samplesCmd = app.add_subcommand("samples", "sample records")->require_subcommand(1);
    CLI::App* samplesBuild = samplesCmd->add_subcommand("build", "make sample records from audio files (slot 0 first)");
    samplesBuild->add_option("FILES", inputs, "audio files")->required();
    samplesBuild->add_option("-o", output, "sample records to write")->required()->type_name("FILE");
    samplesBuild->add_option("--rate", rate, "rate of the records in Hz (0 keeps each file's rate)")->capture_default_str();

    // Times and channel lists stay text here. They can only be resolved after the piece is loaded,
    // because section names come from its timeline and channel names from its patch.
    std::string fromText, toText, secondsText, soloText, muteText, stemsDir;
    CLI::App* render = app.add_subcommand("render", "render a piece, or a span of it with channels soloed or muted, to a WAV and stems");
    render->footer(
        "Times (--from, --to, --seconds): seconds (12.5), m:ss.s (1:02.5), 'bar N[.BEAT]' (bars and beats from 0, 4/4 at the\n"
        "song's tempo) or a section of the score. A range renders from the start, so every frame is exactly as in the full\n"
        "render, and writes only the span. Solo and mute silence a channel's gate after it renders: whatever reads that gate\n"
        "(a bus, an effect send, a compressor's detector) hears silence, while the channel's own chain runs as always.");
    render->add_option("--patch", patchPath, "binary patch or patch text (whose channel names name the stems)")
        ->required()->type_name("FILE");
    render->add_option("--song", songPath, "binary song, or a score or MIDI file (compiled on the fly)")->required()->type_name("FILE");
    render->add_option("--score", scorePath, "the score of a binary song, for its section names")->type_name("FILE");
    render->add_option("--samples", samplesPath, "sample records")->type_name("FILE");
    render->add_option("-o", output, "16-bit WAV of the mix to write")->type_name("FILE");
    render->add_option("--stems", stemsDir,
                       "also write, in the same pass, a 32-bit float WAV per channel that plays notes (at its gate, before the "
                       "buses) and master.wav into this folder")
        ->type_name("DIR");
    render->add_option("--from", fromText, "start of the span (default: the start)")->type_name("TIME");
    render->add_option("--to", toText, "end of the span (default: the end, 5:15)")->type_name("TIME");
    render->add_option("--seconds", secondsText, "the same as --to")->type_name("TIME");
    render->add_option("--solo", soloText, "hear only these channels (numbers 0..15 or names)")->type_name("CH[,CH..]");
    render->add_option("--mute", muteText, "silence these channels")->type_name("CH[,CH..]");

    CLI::App* builtin = app.add_subcommand("builtin", "compile the built-in piece's sources into song.bin, patch.bin, samples.bin");
    builtin->add_option("DIR", output, "folder to write the three files into")->required();
    builtin->add_option("--sources", sources, "folder of the sources (piece.patch, piece.score, samples/)")->capture_default_str();

#ifdef VELMORA_REPORT
    report::ReportOptions reportOptions;
    CLI::App* reportCmd = report::addReportCommand(app, reportOptions);
#endif
#ifdef VELMORA_TOOL_PLAY
    PlayOptions playOptions;
    CLI::App* play = addPlayCommand(app, playOptions);
#endif

    // On a parse error, --help or --version, CLI11_PARSE returns from main with CLI11's exit code,
    // so the code below runs only after a successful parse.
    CLI11_PARSE(app, argc, argv);
    std::string error;

#ifdef VELMORA_FULL_TOOL
#ifdef VELMORA_REPORT
    // In the split build, `report` and `play` are handed to the full program. runInFullTool
    // returns only if the exec failed.
    if (reportCmd->parsed()) return runInFullTool(argv);
#endif
#ifdef VELMORA_TOOL_PLAY
    if (play->parsed()) return runInFullTool(argv);
#endif
#elif defined(VELMORA_TOOL_PLAY)
    // Without a separate full program, `play` is linked in and runs in this process.
    if (play->parsed()) return runPlay(playOptions);
#endif

    if (patchBuild->parsed()) {
        Patch patch;
        if (!compilePatchFile(input, patch, error) || !writeFile(output, serializePatch(patch), error)) return fail(error);
        return 0;
    }
    if (patchDump->parsed()) {
        Patch patch;
        if (!loadPatchBinary(input, patch, error)) return fail(error);
        // The listing is the statistics, a newline, then the patch as text.
        const std::string listing = formatPatchStats(patch, computePatchStats(patch)) + "\n" + decompilePatch(patch);
        // An empty -o means standard output. Otherwise the listing goes to the file and nothing is
        // printed.
        if (output.empty()) std::fwrite(listing.data(), 1, listing.size(), stdout);
        else if (!writeFile(output, listing, error)) return fail(error);
        if (!dotPath.empty() && !writeFile(dotPath, patchToDot(patch), error)) return fail(error);
        return 0;
    }
    if (songBuild->parsed()) {
        std::vector<uint8_t> blob;
        if (!songFromSource(input, blob, nullptr, error) || !writeFile(output, blob, error)) return fail(error);
        return 0;
    }
    if (songDump->parsed()) {
        SongInput song;
        std::string text;
        if (!loadSong(input, scorePath, song, error)) return fail(error);
        // loadSong compiles a score or MIDI input on the fly, so `blob` is a binary song whatever
        // kind of file was given.
        const std::vector<uint8_t>& blob = song.blob;
        // Errors from reading the blob get the input path as a prefix, because songStatistics sees
        // only bytes.
        if (!songStatistics(blob.data(), blob.size(), text, error)) return fail(input + ": " + error);
        text += formatSections(song.timeline);
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!midiPath.empty()) {
            std::vector<TickEvent> events;
            double tempo = 0;
            // decodeSongTicks also yields the song's tempo. writeMidi stores it as the file's
            // single tempo event.
            if (!decodeSongTicks(blob.data(), blob.size(), events, tempo, error)) return fail(input + ": " + error);
            if (!writeFile(midiPath, writeMidi(events, tempo), error)) return fail(error);
        }
        return 0;
    }
    if (gsmEncode->parsed()) {
        std::vector<int16_t> samples;
        uint32_t fileRate = 0;
        if (!readAudioMono(input, gsmRate, samples, fileRate, error)) return fail(error);
        // Example: a 48000 Hz file without --rate gives outRate 48000, which the next line
        // rejects. With --rate 22050 it is 22050.
        const uint32_t outRate = gsmRate == 0 ? fileRate : gsmRate;
        if (outRate > 44100) return fail(input + ": GSM WAV files here are at most 44100 Hz; pass --rate");
        const std::vector<uint8_t> gsm = encodeGsm610(samples.data(), samples.size());
        // The sample count is passed beside the encoded bytes.
        if (!writeFile(output, makeGsmWav(gsm, outRate, static_cast<uint32_t>(samples.size())), error)) return fail(error);
        return 0;
    }
    if (gsmDecode->parsed()) {
        std::vector<uint8_t> bytes, gsm;
        // This gsmRate hides the option variable of the same name. Here it is filled by
        // parseGsmWav from the file.
        uint32_t gsmRate = 0, count = 0;
        if (!readWholeFile(input, bytes, error)) return fail(error);
        if (!parseGsmWav(bytes.data(), bytes.size(), gsm, gsmRate, count, error)) return fail(input + ": " + error);
        const std::vector<int16_t> pcm = decodeGsm610(gsm.data(), gsm.size());
        // GSM 06.10 decodes in whole frames of 160 samples, so the output can be longer than the
        // count the file declares. Only the smaller of the two is written.
        if (!writeWavFile(output, pcm.data(), std::min<uint32_t>(count, static_cast<uint32_t>(pcm.size())), 1, gsmRate, error))
            return fail(error);
        return 0;
    }
    if (samplesBuild->parsed()) {
        std::vector<uint8_t> blob;
        if (!buildSampleRecords(inputs, rate, blob, error) || !writeFile(output, blob, error)) return fail(error);
        return 0;
    }
    if (render->parsed()) {
        // At least one destination is needed; both may be given and are written in the same pass.
        if (output.empty() && stemsDir.empty()) return fail("render needs -o FILE, --stems DIR or both");
        // Both options set the end of the span, so only one of them may be given.
        if (!secondsText.empty() && !toText.empty()) return fail("--seconds is another name for --to: give one of them");
        PieceInput piece;
        if (!loadPiece(patchPath, songPath, scorePath, samplesPath, piece, error)) return fail(error);
        SpanPlan plan;
        uint16_t solo = kAllChannels, mute = 0;
        // solo and mute are channel bitmasks. They start as all channels audible and none muted,
        // and each list is parsed only if given.
        if (!soloText.empty() && !parseChannelList(soloText, piece.names, solo, error)) return fail("--solo: " + error);
        if (!muteText.empty() && !parseChannelList(muteText, piece.names, mute, error)) return fail("--mute: " + error);
        // Example: --solo 2,3 --mute 3 gives solo 0b1100 and mute 0b1000, so audible is 0b0100:
        // only channel 2 is heard.
        plan.audible = static_cast<uint16_t>(solo & ~mute);
        // The option names are passed along so error messages name the flag the user actually
        // typed, --seconds or --to.
        if (!piece.timeline.resolveRange(fromText, secondsText.empty() ? toText : secondsText, plan.begin, plan.end, error,
                                         "--from", secondsText.empty() ? "--to" : "--seconds"))
            return fail(error);
        RenderFiles files{output, stemsDir, VELMORA_ISATTY(2) != 0};
        if (!renderToFiles(piece, plan, files, error)) return fail(error);
        return 0;
    }
#if defined(VELMORA_REPORT) && !defined(VELMORA_FULL_TOOL)
    // In the split build `report` was handed off above, so this in-process branch exists only when
    // there is no separate full program.
    if (reportCmd->parsed()) {
        if (!report::runReport(reportOptions, error)) return fail(error);
        return 0;
    }
#endif
    if (builtin->parsed()) {
        if (!buildBuiltin(sources, output, error)) return fail(error);
        return 0;
    }
    // Reached only when the parsed subcommand matched none of the branches above.
    return 0;
}
