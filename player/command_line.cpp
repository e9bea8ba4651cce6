// The program's command line: with no arguments it plays the built-in piece;
// the options render it to a WAV file or play external data instead.
#include "player/command_line.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#define VELMORA_ISATTY(fd) _isatty(fd)
#define VELMORA_WRITE(fd, data, size) _write(fd, data, size)
#else
#include <unistd.h>
#define VELMORA_ISATTY(fd) isatty(fd)
#define VELMORA_WRITE(fd, data, size) write(fd, data, size)
#endif

#include "platform/wav_file.h"
#include "player/offline_render.h"
#include "player/piece_files.h"
#include "player/playback.h"

namespace {

// The temporary WAV file, removed if a signal ends the render.
char gTemporaryPath[4096];

extern "C" void removeTemporaryAndExit(int signalNumber) {
    if (gTemporaryPath[0] != '\0') std::remove(gTemporaryPath);
    // write(), not stdio: only async-signal-safe calls belong here.
    static const char kMessage[] = "\nvelmora: interrupted; no WAV file written\n";
    [[maybe_unused]] const auto written = VELMORA_WRITE(2, kMessage, sizeof kMessage - 1);
    std::_Exit(128 + signalNumber);
}

}  // namespace

namespace velmora {

int runCommandLine(int argc, char** argv) {
    // Named, so that the usage line reads the same whatever path started the
    // program (and on Windows whichever of velmora.exe and velmora.com).
    CLI::App app{"velmora: a piece of executable music. Without options it opens its window and plays; Escape ends it.",
                 "velmora"};
    app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION);
    std::string wavPath, patchPath, songPath, samplesPath;
    app.add_option("--wav", wavPath, "render the piece to this WAV file instead of playing it")->type_name("FILE");
    auto* patch = app.add_option("--patch", patchPath, "play or render this patch instead of the built-in one")->type_name("FILE");
    auto* song = app.add_option("--song", songPath, "play or render this song instead of the built-in one")->type_name("FILE");
    app.add_option("--samples", samplesPath, "sample records to use with --patch and --song")->type_name("FILE");
    patch->needs(song);
    song->needs(patch);
    CLI11_PARSE(app, argc, argv);

    velmora::PieceData piece = velmora::builtinPiece();
    std::string error;
    if (!patchPath.empty()) {
        if (!velmora::readWholeFile(patchPath, piece.patch, error) || !velmora::readWholeFile(songPath, piece.song, error)) {
            std::fprintf(stderr, "velmora: %s\n", error.c_str());
            return 1;
        }
        piece.samples = {0, 0, 0, 0};
        if (!samplesPath.empty() && !velmora::readWholeFile(samplesPath, piece.samples, error)) {
            std::fprintf(stderr, "velmora: %s\n", error.c_str());
            return 1;
        }
        for (const std::string& line : velmora::ignoredBytes(piece, songPath, patchPath))
            std::fprintf(stderr, "velmora: warning: %s\n", line.c_str());
    }
    if (wavPath.empty()) return velmora::playPiece(piece);

    const std::string temporary = velmora::temporaryPathFor(wavPath);
    if (temporary.size() < sizeof gTemporaryPath) {
        temporary.copy(gTemporaryPath, temporary.size());
        gTemporaryPath[temporary.size()] = '\0';
    }
    std::signal(SIGINT, removeTemporaryAndExit);
    std::signal(SIGTERM, removeTemporaryAndExit);
    if (!velmora::renderPieceToWav(piece, wavPath, VELMORA_ISATTY(2) != 0, error)) {
        std::fprintf(stderr, "velmora: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace velmora
