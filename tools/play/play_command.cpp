// The play command's main loop: builds of the piece, the device, the keys,
// the source watch and the status line.
#include "tools/play/play_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/player_platform.h"
#include "platform/tool_platform.h"
#include "player/render.h"
#include "tools/file_watch.h"
#include "tools/live_playback.h"
#include "tools/piece_sources.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The main loop rests this long between two looks at the keys, the watch and
// the render: well under what a person notices after a key press.
constexpr uint32_t kPollMillis = 10;
constexpr auto kStatusInterval = std::chrono::milliseconds(100);

void readForDevice(void* context, int16_t* samples, uint32_t frames) {
    static_cast<LivePlayback*>(context)->read(samples, frames);
}

// One successful build: its render and the timeline its positions are read
// with.
struct Version {
    std::unique_ptr<Take> take;
    Timeline timeline;
    int number = 0;
};

class Session {
public:
    Session(const PlayOptions& options, bool statusLine) : options_(options), statusLine_(statusLine) {}

    // Compiles the sources and starts rendering the result; a failure is
    // printed. The version playing goes on until the new one is ready.
    bool build();
    // Cues a version whose render has reached its start, drops versions no
    // longer needed, reports a render that could not start.
    void update();
    // Space pauses and resumes; false once q or Escape asks to quit.
    bool takeKeys();
    void drawStatus(bool force);
    // Past the span's end with nothing newer on the way.
    bool ended() const {
        return playing_ != nullptr && newest_ == playing_ && playback_.state() == LivePlayback::State::Ended;
    }

    LivePlayback& playback() { return playback_; }
    const SourceFiles& sources() const { return sources_; }
    bool hasVersion() const { return newest_ != nullptr; }

    // Prints a message on a line of its own, above the status line.
    void say(const std::string& text);

private:
    Version* find(const Take* take);
    void retire();

    const PlayOptions& options_;
    bool statusLine_;
    LivePlayback playback_;
    SourceFiles sources_;
    std::vector<std::unique_ptr<Version>> versions_;
    Version* newest_ = nullptr;   // the last good build
    Version* playing_ = nullptr;  // the build the device plays
    bool newestCued_ = false;
    bool buildFailed_ = false;
    int builds_ = 0;
    std::string status_;
    Clock::time_point statusAt_;
};

void Session::say(const std::string& text) {
    if (statusLine_) std::fprintf(stderr, "\r\x1b[K");
    std::fprintf(stderr, "%s\n", text.c_str());
    status_.clear();
    drawStatus(true);
}

bool Session::build() {
    for (const std::string& file : sources_.files) {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            buildFailed_ = true;
            say("velmora-tool: " + file + " has gone; still playing the last good version");
            return false;
        }
    }
    PieceData piece;
    Timeline timeline;
    ChannelNames names;
    std::string error;
    uint32_t from = 0, to = 0;
    SourceFiles read;
    const bool compiled = compilePieceSources(options_.sources, piece, timeline, names, read, error);
    if (!read.files.empty()) sources_ = read;
    uint16_t solo = kAllChannels, mute = 0;
    const auto channels = [&](const std::string& list, const char* option, uint16_t& mask) {
        if (list.empty() || parseChannelList(list, names, mask, error)) return true;
        error = std::string(option) + ": " + error;
        return false;
    };
    if (!compiled || !timeline.resolveRange(options_.from, options_.to, from, to, error) ||
        !channels(options_.solo, "--solo", solo) || !channels(options_.mute, "--mute", mute)) {
        buildFailed_ = true;
        say((error.rfind("velmora-tool: ", 0) == 0 ? "" : "velmora-tool: ") + error);
        return false;
    }
    buildFailed_ = false;
    // One render at a time: the newest good build replaces one still on its
    // way, and the render of the build playing stops where it is.
    for (auto& version : versions_) version->take->cancel();
    auto version = std::make_unique<Version>();
    version->take =
        std::make_unique<Take>(std::move(piece), PlaySpan{from, to, options_.loop}, static_cast<uint16_t>(solo & ~mute));
    version->timeline = timeline;
    version->number = ++builds_;
    version->take->start();
    newest_ = version.get();
    newestCued_ = false;
    versions_.push_back(std::move(version));
    retire();
    return true;
}

Version* Session::find(const Take* take) {
    for (auto& version : versions_)
        if (version->take.get() == take) return version.get();
    return nullptr;
}

void Session::retire() {
    if (playback_.cuePending()) return;
    const Take* current = playback_.current();
    std::erase_if(versions_, [&](const std::unique_ptr<Version>& v) {
        return v.get() != newest_ && v->take.get() != current;
    });
}

void Session::update() {
    if (newest_ == nullptr || playback_.cuePending()) return;
    playing_ = find(playback_.current());
    if (newestCued_) {
        retire();
        return;
    }
    Take& take = *newest_->take;
    if (take.failed()) {
        say("velmora-tool: " + take.error());
        buildFailed_ = true;
        newest_ = playing_;
        newestCued_ = true;
        retire();
        return;
    }
    // Where the new build starts: the span's start the first time, when
    // looping, or when the old one has ended; otherwise the bar and beat
    // playing now.
    const PlaySpan& span = take.span();
    uint32_t start = span.from;
    std::optional<uint64_t> anchor;
    if (playing_ != nullptr && !span.loop && playback_.state() != LivePlayback::State::Ended) {
        const uint64_t at = playback_.position();
        const MusicalPosition position = playing_->timeline.positionOf(static_cast<uint32_t>(at));
        const double framesPerBeat = newest_->timeline.samplesPerTick() * kTicksPerBeat;
        const double frame = static_cast<double>(newest_->timeline.frameOfBar(position.bar, position.beat)) +
                             position.beatFraction * framesPerBeat;
        start = static_cast<uint32_t>(std::clamp<double>(frame, span.from, span.to));
        anchor = at;
    }
    if (take.framesDone() < std::min<uint64_t>(uint64_t{start} + kPlaybackLeadFrames, span.to)) return;
    playback_.cue(&take, start, anchor);
    newestCued_ = true;
}

bool Session::takeKeys() {
    char bytes[64];
    size_t n;
    while ((n = platform::readTerminalKeys(bytes, sizeof bytes)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (bytes[i] == 'q' || bytes[i] == 'Q' || platform::isLoneEscape(bytes, n, i)) return false;
            if (bytes[i] == ' ') playback_.setPaused(!playback_.paused());
        }
        drawStatus(true);
    }
    return true;
}

void Session::drawStatus(bool force) {
    if (!statusLine_) return;
    const auto now = Clock::now();
    if (!force && now - statusAt_ < kStatusInterval) return;
    statusAt_ = now;
    std::string text;
    const Version* playing = find(playback_.current());
    const LivePlayback::State state = playback_.state();
    if (playing != nullptr) {
        const Take& take = *playing->take;
        const uint64_t at = playback_.position();
        char lead[48];
        if (take.finished()) std::snprintf(lead, sizeof lead, "all rendered");
        else std::snprintf(lead, sizeof lead, "lead %.1f s", (static_cast<double>(take.framesDone()) - at) / kSampleRate);
        text = playing->timeline.describe(static_cast<uint32_t>(at)) + "  " + lead + "  ";
    }
    if (playback_.paused()) text += "paused";
    else if (state == LivePlayback::State::Playing) text += "playing";
    else if (state == LivePlayback::State::Ended) text += "ended";
    else if (playing != nullptr) text += "rendering";
    // The first sound waits for the render to reach the start.
    else if (newest_ != nullptr) text += "rendering, at " + newest_->timeline.describe(newest_->take->framesRendered());
    if (newest_ != nullptr && playing != nullptr && newest_ != playing) text += ", rendering the new version";
    if (buildFailed_) text += ", compile error";
    if (playing != nullptr) text += "  [build " + std::to_string(playing->number) + "]";
    if (text == status_) return;
    status_ = text;
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    std::fflush(stderr);
}

[[noreturn]] void quit(int status, bool statusLine) {
    platform::closeAudio();
    if (statusLine) std::fprintf(stderr, "\n");
    std::fflush(stderr);
    platform::exitProcess(status);
}

}  // namespace

int runPlay(const PlayOptions& options) {
    platform::initPlatform();
    const bool statusLine = isatty(2) != 0;
    auto first = std::make_unique<Session>(options, statusLine);
    if (!first->build() && !options.watch) return 1;
    // Everything the device's thread reads lives until the process ends.
    Session* session = first.release();

    std::string error;
    if (!platform::openAudio(kSampleRate, {nullptr, 0, readForDevice, &session->playback()}, error)) {
        std::fprintf(stderr, "velmora-tool: no audio device (%s); 'velmora-tool render' writes the piece to a WAV file\n",
                     error.c_str());
        platform::exitProcess(1);
    }
    platform::openTerminalKeys();
    FileWatch watch;
    if (options.watch && !watch.open(session->sources().files, session->sources().wavFolders, ".wav", error)) {
        std::fprintf(stderr, "velmora-tool: %s\n", error.c_str());
        quit(1, false);
    }
    for (;;) {
        if (!session->takeKeys()) quit(0, statusLine);
        if (options.watch && watch.settled(Clock::now())) session->build();
        session->update();
        session->drawStatus(false);
        if (!options.watch && session->ended()) quit(0, statusLine);
        platform::sleepMillis(kPollMillis);
    }
}

}  // namespace velmora::tool
