// `velmora-tool report` (see report_command.h): the inputs, the render, the
// measurements and where the results go.
#include "tools/report/report_command.h"

#include <sndfile.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "engine/module_type.h"
#include "player/render.h"
#include "player/span_render.h"
#include "sequencer/song.h"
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
    // sf_strerror(nullptr) reports why the open failed, since there is no handle yet.
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    // The file is closed on every return below.
    std::unique_ptr<SNDFILE, decltype(&sf_close)> closer(file, &sf_close);
    if (info.channels != 2) {
        error = path + ": the report measures stereo files; this one has " + std::to_string(info.channels) + " channel" +
                (info.channels == 1 ? "" : "s");
        return false;
    }
    audio.rate = static_cast<uint32_t>(info.samplerate);
    // Frames are read as interleaved left/right floats, two per frame.
    audio.samples.resize(static_cast<size_t>(info.frames) * 2);
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    // A short read is an error, so the audio is never shorter than the header says.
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
        // A constant is a word index at or after monoConstStart with a following word to read.
        if (w < patch.monoConstStart || static_cast<size_t>(w) + 1 >= words.size()) return false;
        // The low 16 bits come from word w and the high 16 bits from w + 1. The sign is dropped,
        // so a negative gain or limit counts by its size.
        value = std::fabs(std::bit_cast<float>(static_cast<uint32_t>(words[w]) | (static_cast<uint32_t>(words[w + 1]) << 16)));
        return true;
    };
    double gain = 1;
    size_t w = kRootWord;
    // The walk follows descriptors only while they lie before the constants. It is bounded at 64
    // steps, so a patch that loops back on itself still ends.
    for (int depth = 0; depth < 64 && w < static_cast<size_t>(patch.monoConstStart); ++depth) {
        const uint16_t d = words[w];
        const auto type = static_cast<ModuleType>(descriptorType(d));
        // The walk needs two inputs, stored in the two words after the descriptor.
        if (descriptorInputs(d) < 2 || w + 2 >= words.size()) break;
        const uint16_t a = words[w + 1], b = words[w + 2];
        double value = 0;
        if (type == ModuleType::Clip) {
            if (!constant(b, value)) break;
            // The clip limit is scaled by the gains met after it on the way to the root. A root
            // Mul by 0.5 feeding from a Clip at 0.9 gives 0.45. The result never exceeds full
            // scale.
            return std::min(1.0, value * gain);
        }
        if (type != ModuleType::Mul && type != ModuleType::MulAlt) break;
        // Whichever input is constant is the gain, and the walk follows the other one. If neither
        // is constant, the walk gives up.
        if (constant(b, value)) w = a;
        else if (constant(a, value)) w = b;
        else break;
        gain *= value;
    }
    // Any other shape of output stage counts as full scale.
    return 1.0;
}

namespace {

// The whole piece with only the `audible` channels heard, rendered as
// `velmora --wav` renders it and read back as a 16-bit file reads (sample /
// 32768), handed on a stretch of frames at a time from frame 0.
using TakeFrames = std::function<void(const float* samples, size_t frames)>;
bool renderHeard(const PieceData& piece, uint16_t audible, const TakeFrames& take, bool showProgress,
                 const std::string& what, std::string& error) {
    constexpr size_t kStretch = 1 << 14;  // frames
    std::vector<float> stretch;
    // Frames collect here and are handed on at about 16384 frames at a time. The check comes after
    // a whole block, so one hand-off can run slightly past that.
    stretch.reserve(2 * kStretch);
    SpanPlan plan;
    plan.audible = audible;
    auto sink = [&](const SpanBlock& block) {
        for (uint32_t i = 0; i < 2 * block.count; ++i) stretch.push_back(static_cast<float>(block.output[i]) / 32768.0f);
        if (stretch.size() >= 2 * kStretch) {
            take(stretch.data(), stretch.size() / 2);
            stretch.clear();
        }
        return true;
    };
    auto progress = [&, shown = -1](uint32_t done, uint32_t needed) mutable {
        // A line is printed only when the whole percent changes. The leading \r rewrites the same
        // terminal line.
        const int percent = static_cast<int>(100.0 * done / needed);
        if (showProgress && percent != shown) std::fprintf(stderr, "\rrendering %s: %3d%%", what.c_str(), shown = percent);
        return true;
    };
    const bool rendered = renderSpan(piece, plan, sink, error, progress);
    // The progress line is ended even when the render fails, so the error starts on a new line.
    if (showProgress) std::fprintf(stderr, "\n");
    if (!rendered) return false;
    // Whatever is left after the last full stretch is handed on, so every frame reaches `take`.
    if (!stretch.empty()) take(stretch.data(), stretch.size() / 2);
    return true;
}

// Each channel that plays notes, soloed and heard through the buses and the
// master: its gated loudness over each span (the whole piece first) and the
// notes it starts there.
bool measureChannels(const PieceData& piece, const tool::ChannelNames& names, const std::vector<Span>& spans,
                     bool showProgress, std::vector<ChannelLoudness>& channels, std::string& error) {
    SongStream streams[kSongStreams];
    std::vector<Event> events;
    // The song is taken apart again here to count note starts per channel.
    if (!splitSongBlob(piece.song.data(), piece.song.size(), streams, error) || !buildEventList(streams, events, error))
        return false;
    std::vector<ChannelLoudness> found(kChannels);
    for (int ch = 0; ch < kChannels; ++ch) {
        found[static_cast<size_t>(ch)].channel = ch;
        found[static_cast<size_t>(ch)].name = names[static_cast<size_t>(ch)];
        found[static_cast<size_t>(ch)].notes.assign(spans.size(), 0);
    }
    for (const Event& e : events) {
        if (e.kind != NoteOn) continue;
        // Spans are half-open, [begin, end). spans[0] is the whole piece, so notes[0] is the
        // channel's total.
        for (size_t k = 0; k < spans.size(); ++k)
            if (e.time >= spans[k].begin && e.time < spans[k].end) ++found[static_cast<size_t>(e.channel)].notes[k];
    }
    channels.clear();
    int playing = 0;
    // The number of playing channels is counted first, only for the "k of n" progress label.
    for (const ChannelLoudness& c : found) playing += c.notes[0] > 0;
    for (ChannelLoudness& c : found) {
        // A channel that starts no note in the whole piece is not rendered and is left out of the
        // result.
        if (c.notes[0] == 0) continue;
        SpanLoudness meter;
        // Each channel gets a fresh meter, so no loudness carries over from the previous solo
        // render.
        if (!meter.start(kSampleRate, spans, error)) return false;
        const std::string what = "channel " + tool::channelLabel(c.channel, names) + " (" +
                                 std::to_string(channels.size() + 1) + " of " + std::to_string(playing) + ")";
        // The audible mask has only this channel's bit set. Channel numbers must stay below 16 to
        // fit the 16-bit mask.
        if (!renderHeard(piece, static_cast<uint16_t>(1u << c.channel),
                         [&](const float* samples, size_t frames) { meter.add(samples, frames); }, showProgress, what,
                         error))
            return false;
        c.lufs = meter.lufs();
        // The entry is moved out of `found`, which is not read again.
        channels.push_back(std::move(c));
    }
    return true;
}

}  // namespace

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
    if (!o.wav.empty() && o.channels) {
        error = "report: --channels renders each channel alone, so it needs the piece (--patch and --song, or "
                "--sources), not a WAV";
        return false;
    }
    if (!o.sources.empty() && !o.score.empty()) {
        error = "report: --sources has its own score; --score is for a WAV or a binary song";
        return false;
    }
    // A folder for the pictures must be usable before the long part starts.
    if (!o.plots.empty()) {
        std::error_code ec;
        // The folder is created if needed. Its error code is reported only when the folder then
        // turns out missing or not writable.
        std::filesystem::create_directories(o.plots, ec);
        if (!std::filesystem::is_directory(o.plots) || access(o.plots.c_str(), W_OK) != 0) {
            error = o.plots + ": cannot write pictures here" + (ec ? " (" + ec.message() + ")" : std::string());
            return false;
        }
    }
    // Progress is shown only when standard error is a terminal.
    const bool progress = isatty(2) != 0;
    Report report;
    StereoAudio audio;
    double ceiling = 1.0;
    tool::Timeline timeline;
    // The piece stays empty in the WAV branch. --channels is refused with a WAV, so
    // measureChannels never gets it empty.
    PieceData piece;  // when the report renders
    tool::ChannelNames names;
    if (!o.wav.empty()) {
        report.source = o.wav;
        if (!o.score.empty()) {
            std::vector<uint8_t> blob;
            // The score is compiled only for its sections; the song blob is thrown away.
            if (!tool::songFromSource(o.score, blob, &timeline, error)) return false;
        }
        if (!o.patch.empty()) {
            tool::PatchInput patch;
            if (!tool::loadPatch(o.patch, patch, error)) return false;
            ceiling = outputCeiling(patch.patch);
        }
        if (!readStereoWav(o.wav, audio, error)) return false;
    } else {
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
            // Without --samples the piece gets four zero bytes as its sample data.
            piece.samples = {0, 0, 0, 0};
            if (!o.samples.empty() && !readWholeFile(o.samples, piece.samples, error)) return false;
        }
        // In both render branches the patch is parsed from its bytes, to read the ceiling.
        Patch patch;
        if (!parsePatch(piece.patch.data(), piece.patch.size(), patch, error)) return false;
        ceiling = outputCeiling(patch);
        audio.rate = kSampleRate;
        // Room is reserved for kOutputFrames stereo frames ahead of the render.
        audio.samples.reserve(2 * static_cast<size_t>(kOutputFrames));
        auto keep = [&](const float* samples, size_t frames) { audio.samples.insert(audio.samples.end(), samples, samples + 2 * frames); };
        if (!renderHeard(piece, kAllChannels, keep, progress, "the mix", error)) {
            // Renderer errors that start with "samples" get the samples file's path in front.
            if (!o.samples.empty() && error.rfind("samples", 0) == 0) error = o.samples + ": " + error;
            return false;
        }
    }
    // A positive --clip-limit overrides the patch. 0, the default, leaves the value read from the
    // patch or full scale.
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
    if (o.channels) {
        // The whole piece goes first, so notes[0] and lufs[0] are the whole piece. This order
        // matches drawChannels' columns.
        std::vector<Span> all{report.measures.whole.span};
        for (const SpanMeasures& s : report.measures.spans) all.push_back(s.span);
        if (!measureChannels(piece, names, all, progress, report.channels, error)) return false;
    }
    // The pictures come before the text, so a picture failure returns before any table or JSON is
    // written.
    if (!o.plots.empty() && !drawPlots(o.plots, report, audio, error)) return false;
    const std::string text = o.json ? formatJson(report) : formatTable(report);
    if (o.output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return true;
    }
    return tool::writeFile(o.output, text, error);
}

}  // namespace velmora::report
