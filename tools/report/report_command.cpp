// `velmora-tool report` (see report_command.h): the inputs, the render, the
// measurements and where the results go.
#include "tools/report/report_command.h"

#include <sndfile.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/module_type.h"
#include "player/render.h"
#include "player/startup.h"
#include "tools/piece_inputs.h"
#include "tools/piece_sources.h"
#include "tools/report/measure.h"
#include "tools/report/plots.h"
#include "tools/report/report_text.h"
#include "player/piece_files.h"
#include "tools/tool_io.h"

namespace velmora::report {
namespace {

bool readStereoWav(const std::string& path, StereoAudio& audio, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::unique_ptr<SNDFILE, decltype(&sf_close)> closer(file, &sf_close);
    if (info.channels != 2) {
        error = path + ": the report measures stereo files; this one has " + std::to_string(info.channels) + " channel" +
                (info.channels == 1 ? "" : "s");
        return false;
    }
    audio.rate = static_cast<uint32_t>(info.samplerate);
    audio.samples.resize(static_cast<size_t>(info.frames) * 2);
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    if (got != info.frames) {
        error = path + ": the file ends early (" + std::to_string(got) + " of " + std::to_string(info.frames) + " frames)";
        return false;
    }
    return true;
}

}  // namespace

double outputCeiling(const Patch& patch) {
    const std::vector<uint16_t>& words = patch.words;
    auto constant = [&](uint16_t w, double& value) {
        if (w < patch.monoConstStart || static_cast<size_t>(w) + 1 >= words.size()) return false;
        value = std::fabs(std::bit_cast<float>(static_cast<uint32_t>(words[w]) | (static_cast<uint32_t>(words[w + 1]) << 16)));
        return true;
    };
    double gain = 1;
    size_t w = kRootWord;
    for (int depth = 0; depth < 64 && w < static_cast<size_t>(patch.monoConstStart); ++depth) {
        const uint16_t d = words[w];
        const auto type = static_cast<ModuleType>(descriptorType(d));
        if (descriptorInputs(d) < 2 || w + 2 >= words.size()) break;
        const uint16_t a = words[w + 1], b = words[w + 2];
        double value = 0;
        if (type == ModuleType::Clip) {
            if (!constant(b, value)) break;
            return std::min(1.0, value * gain);
        }
        if (type != ModuleType::Mul && type != ModuleType::MulAlt) break;
        if (constant(b, value)) w = a;
        else if (constant(a, value)) w = b;
        else break;
        gain *= value;
    }
    return 1.0;
}

namespace {

// The whole piece, rendered as `velmora --wav` renders it, read back as a
// 16-bit file reads: sample / 32768.
bool renderPiece(const PieceData& piece, StereoAudio& audio, bool showProgress, const std::string& what,
                 std::string& error) {
    auto player = std::make_unique<Player>();
    if (!startPlayer(*player, piece, error)) return false;
    std::vector<int16_t> pcm(static_cast<size_t>(kOutputFrames) * 2, 0);
    constexpr uint32_t kChunkBlocks = 2756;  // about one second
    for (uint32_t done = 0; done < kRenderBlockCount;) {
        const uint32_t n = std::min(kRenderBlockCount - done, kChunkBlocks);
        renderBlocks(*player, pcm.data() + static_cast<size_t>(done) * 2 * 16, n, nullptr);
        done += n;
        if (showProgress) std::fprintf(stderr, "\rrendering %s: %3d%%", what.c_str(), static_cast<int>(100.0 * done / kRenderBlockCount));
    }
    if (showProgress) std::fprintf(stderr, "\n");
    audio.rate = kSampleRate;
    audio.samples.resize(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) audio.samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return true;
}

}  // namespace

CLI::App* addReportCommand(CLI::App& app, ReportOptions& o) {
    CLI::App* cmd = app.add_subcommand(
        "report", "measure a piece as a mastering engineer would: loudness, levels, stereo image and spectrum");
    cmd->add_option("WAV", o.wav, "a render to measure (or give the piece with --patch/--song or --sources)");
    cmd->add_option("--patch", o.patch, "the patch to render (binary or patch text); with a WAV, its clip limit")
        ->type_name("FILE");
    cmd->add_option("--song", o.song, "the song to render: binary, score or MIDI file")->type_name("FILE");
    cmd->add_option("--samples", o.samples, "sample records for the render")->type_name("FILE");
    cmd->add_option("--score", o.score, "the score of a WAV or a binary song, for its sections")->type_name("FILE");
    cmd->add_option("--sources", o.sources, "render a source folder laid out like data/ (piece.patch, piece.score, samples/)")
        ->type_name("DIR");
    cmd->add_option("-o", o.output, "write the table (or JSON) here instead of standard output")->type_name("FILE");
    cmd->add_flag("--json", o.json, "JSON instead of the table");
    cmd->add_option("--plots", o.plots,
                    "draw loudness.png, spectrogram.png (and with --channels, channels.png) into this folder")
        ->type_name("DIR");
    cmd->add_option("--clip-limit", o.clipLimit,
                    "the output stage's ceiling as a fraction of full scale (default: read from the patch, else 1)")
        ->check(CLI::Range(0.0, 1.0));
    return cmd;
}

bool runReport(const ReportOptions& o, std::string& error) {
    // With a WAV, --patch only tells the output stage's clip limit.
    const int inputs = !o.wav.empty() + !o.sources.empty() + (!o.song.empty() || (o.wav.empty() && !o.patch.empty()));
    if (inputs != 1) {
        error = "report: give one input: a WAV render, --patch and --song, or --sources";
        return false;
    }
    if (!o.wav.empty() && !o.samples.empty()) {
        error = "report: --samples belongs with --patch and --song, not with a WAV";
        return false;
    }
    if (!o.sources.empty() && !o.score.empty()) {
        error = "report: --sources has its own score; --score is for a WAV or a binary song";
        return false;
    }
    // A folder for the pictures must be usable before the long part starts.
    if (!o.plots.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.plots, ec);
        if (!std::filesystem::is_directory(o.plots) || access(o.plots.c_str(), W_OK) != 0) {
            error = o.plots + ": cannot write pictures here" + (ec ? " (" + ec.message() + ")" : std::string());
            return false;
        }
    }
    const bool progress = isatty(2) != 0;
    Report report;
    StereoAudio audio;
    double ceiling = 1.0;
    tool::Timeline timeline;
    if (!o.wav.empty()) {
        report.source = o.wav;
        if (!o.score.empty()) {
            std::vector<uint8_t> blob;
            if (!tool::songFromSource(o.score, blob, &timeline, error)) return false;
        }
        if (!o.patch.empty()) {
            tool::PatchInput patch;
            if (!tool::loadPatch(o.patch, patch, error)) return false;
            ceiling = outputCeiling(patch.patch);
        }
        if (!readStereoWav(o.wav, audio, error)) return false;
    } else {
        PieceData piece;
        tool::ChannelNames names;
        if (!o.sources.empty()) {
            report.source = o.sources;
            tool::SourceFiles read;
            if (!tool::compilePieceSources({o.sources}, piece, timeline, names, read, error)) return false;
        } else {
            if (o.patch.empty() || o.song.empty()) {
                error = "report: a render needs both --patch and --song";
                return false;
            }
            report.source = o.song;
            tool::PatchInput patch;
            tool::SongInput song;
            if (!tool::loadPatch(o.patch, patch, error) || !tool::loadSong(o.song, o.score, song, error)) return false;
            piece.patch = std::move(patch.bytes);
            piece.song = std::move(song.blob);
            timeline = song.timeline;
            names = patch.names;
            piece.samples = {0, 0, 0, 0};
            if (!o.samples.empty() && !readWholeFile(o.samples, piece.samples, error)) return false;
        }
        Patch patch;
        if (!parsePatch(piece.patch.data(), piece.patch.size(), patch, error)) return false;
        ceiling = outputCeiling(patch);
        if (!renderPiece(piece, audio, progress, "the mix", error)) {
            if (!o.samples.empty() && error.rfind("samples", 0) == 0) error = o.samples + ": " + error;
            return false;
        }
    }
    if (o.clipLimit > 0) ceiling = o.clipLimit;
    if (audio.frames() == 0) {
        error = report.source + ": no audio to measure";
        return false;
    }
    std::vector<Span> spans;
    for (const tool::Section& section : timeline.sections()) spans.push_back({section.name, section.begin, section.end});
    if (!measure(audio, spans, ceiling, report.measures, error)) {
        error = report.source + ": " + error;
        return false;
    }
    if (!o.plots.empty() && !drawPlots(o.plots, report, audio, error)) return false;
    const std::string text = o.json ? formatJson(report) : formatTable(report);
    if (o.output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return true;
    }
    return tool::writeFile(o.output, text, error);
}

}  // namespace velmora::report
