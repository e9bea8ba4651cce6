// The render command's files: the mix and the stems from one span render.
#include "tools/render_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/wav_file.h"

namespace velmora::tool {
namespace {

// Writes the stems on a thread of its own, so that the disk's time overlaps
// the render's. The render copies each block into a chunk per file and hands
// full chunks over; the writer writes them in order. A few chunks may wait,
// after which the render waits for the writer, which keeps memory bounded.
class StemWriter {
public:
    explicit StemWriter(std::vector<FloatWavStream*> files)
        : files_(std::move(files)), filling_(files_.size()), thread_([this] { run(); }) {}
    StemWriter(const StemWriter&) = delete;
    StemWriter& operator=(const StemWriter&) = delete;
    ~StemWriter() { stop(); }

    // Appends a block of interleaved stereo frames to file `index`.
    void append(size_t index, const float* samples, uint32_t frames) {
        Chunk& chunk = filling_[index];
        if (chunk.samples.capacity() == 0) chunk = take(index);
        chunk.samples.insert(chunk.samples.end(), samples, samples + 2 * static_cast<size_t>(frames));
        if (chunk.samples.size() >= kChunkSamples) hand(std::move(chunk));
    }

    // A write has failed; finish() names the file.
    bool failed() const { return failedFile_.load() != nullptr; }

    // Writes what is left and waits for the writer. False with the first
    // failed file's message (its temporary file removed).
    bool finish(std::string& error) {
        for (Chunk& chunk : filling_)
            if (!chunk.samples.empty()) hand(std::move(chunk));
        stop();
        FloatWavStream* failed = failedFile_.load();
        if (failed == nullptr) return true;
        failed->finish(error);
        return false;
    }

private:
    static constexpr size_t kChunkSamples = size_t{2} << 16;  // 65,536 frames, written in one go
    static constexpr size_t kMostWaiting = 48;                // chunks: 24 MB

    struct Chunk {
        size_t index = 0;
        std::vector<float> samples;
    };

    // An empty chunk for file `index`, from the ones the writer has finished with.
    Chunk take(size_t index) {
        Chunk chunk;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                chunk.samples = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        chunk.index = index;
        chunk.samples.clear();
        chunk.samples.reserve(kChunkSamples);
        return chunk;
    }

    // Queues a full chunk (leaving `chunk` without storage), once there is room.
    void hand(Chunk&& chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return waiting_.size() < kMostWaiting; });
        waiting_.push_back(std::move(chunk));
        chunk.samples = {};
        work_.notify_one();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            Chunk chunk = std::move(waiting_.front());
            waiting_.pop_front();
            room_.notify_one();
            lock.unlock();
            FloatWavStream* file = files_[chunk.index];
            // After a failure the rest is dropped: the render is stopping.
            if (failedFile_.load() == nullptr &&
                !file->write(chunk.samples.data(), static_cast<uint32_t>(chunk.samples.size() / 2)))
                failedFile_.store(file);
            lock.lock();
            spare_.push_back(std::move(chunk.samples));
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    std::vector<FloatWavStream*> files_;
    std::vector<Chunk> filling_;  // the render's side
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<Chunk> waiting_;
    std::vector<std::vector<float>> spare_;
    bool stopping_ = false;
    std::atomic<FloatWavStream*> failedFile_{nullptr};
    std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace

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

    std::vector<FloatWavStream*> open;  // the stems' streams, and where each block goes to them
    std::vector<int> sources;
    for (int ch = 0; ch <= kChannels; ++ch) {
        if (!stems[static_cast<size_t>(ch)]) continue;
        open.push_back(stems[static_cast<size_t>(ch)].get());
        sources.push_back(ch);
    }
    std::optional<StemWriter> writer;
    if (!open.empty()) writer.emplace(open);
    auto sink = [&](const SpanBlock& block) {
        if (!files.output.empty()) mix.insert(mix.end(), block.output, block.output + 2 * block.count);
        if (!writer) return true;
        for (size_t i = 0; i < sources.size(); ++i) {
            const Frame* frames = sources[i] < kChannels ? block.gates[sources[i]] : block.master;
            writer->append(i, &frames->left, block.count);
        }
        return !writer->failed();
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
    // A failed write is reported by the stream's finish(), which names the
    // file; the other stems are removed unfinished.
    if (writer && !writer->finish(error)) return false;
    if (!rendered) return false;
    for (auto& stem : stems)
        if (stem && !stem->finish(error)) return false;
    return files.output.empty() || writeWavFile(files.output, mix.data(), plan.end - plan.begin, 2, kSampleRate, error);
}

}  // namespace velmora::tool
