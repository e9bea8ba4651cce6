// The render command's files: the mix and the stems from one span render.
#include "tools/render_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/wav_file.h"

namespace velmora::tool {

std::string stemFileName(int channel, const ChannelNames& names) {
    char number[8];
    std::snprintf(number, sizeof number, "ch%02d", channel);
    const std::string& name = names[static_cast<size_t>(channel)];
    return std::string(number) + (name.empty() ? "" : "-" + name) + ".wav";
}

bool renderToFiles(const PieceInput& piece, const SpanPlan& request, const RenderFiles& files, std::string& error) {
    namespace fs = std::filesystem;
    SpanPlan plan = request;
    plan.tapped = files.stemsDir.empty() ? 0 : static_cast<uint16_t>(piece.playing & plan.audible);

    // Every stem is opened before the render starts, so an unwritable folder
    // is reported at once and costs no rendering.
    std::vector<std::unique_ptr<FloatWavStream>> stems(kChannels + 1);
    if (!files.stemsDir.empty()) {
        std::error_code ec;
        fs::create_directories(files.stemsDir, ec);
        if (ec) {
            error = "cannot make the stems folder " + files.stemsDir + ": " + ec.message();
            return false;
        }
        for (int ch = 0; ch <= kChannels; ++ch) {
            if (ch < kChannels && (plan.tapped >> ch & 1) == 0) continue;
            const std::string name = ch < kChannels ? stemFileName(ch, piece.names) : kMasterStem;
            stems[static_cast<size_t>(ch)] = std::make_unique<FloatWavStream>();
            if (!stems[static_cast<size_t>(ch)]->open((fs::path(files.stemsDir) / name).string(), 2, kSampleRate, error))
                return false;
        }
    }
    std::vector<int16_t> mix;
    if (!files.output.empty()) {
        // The mix is written at the end; find out now whether it can be.
        std::error_code ec;
        const bool special = fs::exists(files.output, ec) && !fs::is_regular_file(files.output, ec);
        const std::string probe = special ? files.output : temporaryPathFor(files.output);
        std::FILE* file = std::fopen(probe.c_str(), special ? "ab" : "wb");
        if (file == nullptr) {
            error = "cannot write " + files.output + ": " + std::strerror(errno);
            return false;
        }
        std::fclose(file);
        if (!special) std::remove(probe.c_str());
        mix.reserve(2 * static_cast<size_t>(plan.end - plan.begin));
    }

    FloatWavStream* failed = nullptr;
    auto sink = [&](const SpanBlock& block) {
        if (!files.output.empty()) mix.insert(mix.end(), block.output, block.output + 2 * block.count);
        for (int ch = 0; ch <= kChannels; ++ch) {
            FloatWavStream* stem = stems[static_cast<size_t>(ch)].get();
            const Frame* frames = ch < kChannels ? block.gates[ch] : block.master;
            if (stem != nullptr && !stem->write(&frames->left, block.count)) {
                failed = stem;
                return false;
            }
        }
        return true;
    };
    auto progress = [&, lastSecond = 0u](uint32_t blocks, uint32_t) mutable {
        const uint32_t frames = std::min(blocks * kBlockFrames, plan.end);
        if (files.showProgress && (frames / kSampleRate != lastSecond || frames == plan.end)) {
            lastSecond = frames / kSampleRate;
            std::fprintf(stderr, "\rrendering %s of %s  %-32s", formatClock(frames).c_str(), formatClock(plan.end).c_str(),
                         piece.timeline.describe(frames < plan.end ? frames : plan.end - 1).c_str());
        }
        return true;
    };
    const bool rendered = renderSpan(piece.data, plan, sink, error, progress);
    if (files.showProgress) std::fprintf(stderr, "\n");
    if (!rendered) {
        // A failed write is reported by the stream's finish(), which names
        // the file; the other stems are removed unfinished.
        if (failed != nullptr) failed->finish(error);
        return false;
    }
    for (auto& stem : stems)
        if (stem && !stem->finish(error)) return false;
    return files.output.empty() || writeWavFile(files.output, mix.data(), plan.end - plan.begin, 2, kSampleRate, error);
}

}  // namespace velmora::tool
