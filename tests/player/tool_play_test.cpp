// `velmora-tool play` end to end: on a pseudo-terminal of its own, with SDL's
// disk audio driver writing what the device receives to a file, compared
// with `velmora-tool render` of the same sources.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr double kFrameRate = 44100.0;
// Generous: a loaded machine or a sanitizer build is slow to start, and
// nothing here measures speed.
constexpr double kPatience = 60.0;

// 240 beats a minute: a bar is exactly one second.
constexpr const char* kPatch = R"(tempo 240
root = Mul(out, 1.0)
out = Clip(bus, 0.96875)
bus = Mixer(gates, 0.8*16)

template beep {
  osc = Oscillator(saw, width=0.5)
  env = Envelope(attack=0.01, decay=0.3, sustain=0.5, hold=1, release=0.3, signal=osc, flags=exprelease)
  root = VoiceAmp(env, env)
}

channel 0 {
  zone 0..127 beep
}

channel 1 {
  zone 0..127 beep
}
)";

// Four notes from bar 0 on channel 0, the last one long, and a long one on
// channel 1; `edited` moves every note of channel 0 up a tone.
std::string score(bool edited = false) {
    return std::string("tempo 240\nsection one at bar 1\nsection two at bar 2\nchannel 0\n") +
           (edited ? "  d4 4\n  f#4 4\n  a4 4\n  d5 64\n" : "  c4 4\n  e4 4\n  g4 4\n  c5 64\n") +
           "end\nchannel 1\n  g3 80\nend\n";
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An editor's save: the new text written beside the file, then renamed over it.
void saveByRename(const std::string& path, const std::string& text) {
    writeFile(path + ".new", text);
    fs::rename(path + ".new", path);
}

// Where `window` occurs in `samples` (in frames), if it does.
std::optional<size_t> findFrames(const Samples& samples, const Samples& window) {
    const auto at = std::search(samples.begin(), samples.end(), window.begin(), window.end());
    if (at == samples.end() || (at - samples.begin()) % 2 != 0) return std::nullopt;
    return static_cast<size_t>(at - samples.begin()) / 2;
}

class ToolPlay : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-play-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        audioPath_ = dir_ + "/device.raw";
        patchPath_ = dir_ + "/t.patch";
        scorePath_ = dir_ + "/t.score";
        writeFile(patchPath_, kPatch);
        writeFile(scorePath_, score());
    }
    void TearDown() override {
        killAndReap(tool_);
        if (terminal_ >= 0) close(terminal_);
        if (!HasFailure()) fs::remove_all(dir_);
        else std::printf("kept %s for inspection\n", dir_.c_str());
    }

    // `velmora-tool render` of the sources as they are now: the first
    // `seconds` of the piece, with these further options.
    Samples render(double seconds, const std::vector<std::string>& options = {}) {
        const std::string log = dir_ + "/render.log";
        std::vector<std::string> argv = {VELMORA_TOOL_PATH, "render", "--patch", patchPath_, "--song", scorePath_,
                                         "-o", dir_ + "/ref.wav", "--to", std::to_string(seconds)};
        argv.insert(argv.end(), options.begin(), options.end());
        const pid_t pid = spawn(argv, {}, log);
        const auto status = waitExit(pid, kPatience);
        if (!status) killAndReap(pid);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readText(log);
        return readWavData(dir_ + "/ref.wav");
    }

    // Starts `velmora-tool play ARGS` on a terminal of its own, in the
    // foreground, and waits until it has taken the terminal.
    void start(const std::vector<std::string>& arguments) {
        termios original;
        const pid_t pid = forkpty(&terminal_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", audioPath_.c_str(), 1);
            unsetenv("SDL_DISKAUDIODELAY");
            std::vector<std::string> argv = {VELMORA_TOOL_PATH, "play"};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        tool_ = pid;
        ASSERT_EQ(tcgetattr(terminal_, &original), 0);
        originalFlags_ = original.c_lflag;
        ASSERT_EQ(terminalFlagsOnceTaken(terminal_, originalFlags_, kPatience) & (ECHO | ICANON), 0u)
            << "play did not take the terminal: " << output();
    }

    // Everything the tool has written to its terminal so far.
    const std::string& output() {
        char buffer[4096];
        pollfd p{terminal_, POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 0) > 0 && (n = read(terminal_, buffer, sizeof buffer)) > 0) output_.append(buffer, n);
        return output_;
    }

    // Waits until the terminal shows `text` after byte `after`; returns where.
    size_t waitForText(const std::string& text, size_t after = 0) {
        const auto begin = Clock::now();
        while (secondsSince(begin) < kPatience) {
            const size_t at = output().find(text, after);
            if (at != std::string::npos) return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no \"" << text << "\" on the terminal:\n" << output_;
        return std::string::npos;
    }

    // Frames the device has received since the first sound.
    size_t heardFrames() const {
        const Samples received = readRaw(audioPath_);
        return (received.size() - leadingZeros(received)) / 2;
    }

    // Waits until the device has received this many frames of sound.
    void waitUntilHeard(size_t frames) {
        const auto begin = Clock::now();
        while (heardFrames() < frames && secondsSince(begin) < kPatience)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(heardFrames(), frames) << output();
    }

    void type(const std::string& keys) { ASSERT_EQ(write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // The tool's end: its wait status must be `code`, the terminal as it was.
    void expectExit(int code) {
        const auto status = waitExit(tool_, kPatience);
        ASSERT_TRUE(status.has_value()) << "play did not end: " << output();
        tool_ = -1;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code) << "wait status " << *status << "\n" << output();
        termios after;
        ASSERT_EQ(tcgetattr(terminal_, &after), 0);
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), originalFlags_ & (ECHO | ICANON)) << "terminal not restored";
        EXPECT_EQ(output().find("Sanitizer"), std::string::npos) << output();
    }

    std::string dir_, audioPath_, patchPath_, scorePath_, output_;
    pid_t tool_ = -1;
    int terminal_ = -1;
    tcflag_t originalFlags_ = 0;
};

// Without --loop the span plays once and the tool ends by itself; with it
// the span comes round again and again until q. Either way the device gets
// the render's frames from --from on, after nothing but silence.
TEST_F(ToolPlay, DeviceReceivesTheRenderedSpanOnceOrLoopedBitForBit) {
    struct Case {
        std::vector<std::string> range;
        size_t from, to;  // frames
        bool loop;
        std::vector<std::string> channels;  // for play and render alike
    };
    const std::vector<Case> cases = {
        {{"--from", "0:01.5", "--to", "2"}, 66150, 88200, false, {}},
        {{"--from", "one", "--to", "bar 1.2", "--loop"}, 44100, 66150, true, {"--mute", "1"}},
    };
    for (const Case& c : cases) {
        const Samples reference = render(3, c.channels);
        fs::remove(audioPath_);
        output_.clear();
        std::vector<std::string> arguments = {patchPath_, scorePath_};
        arguments.insert(arguments.end(), c.range.begin(), c.range.end());
        arguments.insert(arguments.end(), c.channels.begin(), c.channels.end());
        start(arguments);
        const size_t span = c.to - c.from;
        if (c.loop) {
            waitUntilHeard(3 * span);
            type(" ");  // pause: the status line says so
            waitForText("paused");
            type("q");
        }
        expectExit(0);
        const Samples received = readRaw(audioPath_);
        const size_t lead = leadingZeros(received);
        const Samples expected(reference.begin() + 2 * c.from, reference.begin() + 2 * c.to);
        ASSERT_GE(received.size(), lead + (c.loop ? 2 : 1) * expected.size()) << "too little reached the device";
        for (size_t round = 0; round < (c.loop ? 2u : 1u); ++round) {
            const auto at = received.begin() + lead + round * expected.size();
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at)) << c.range[1] << ": round " << round;
        }
        if (!c.loop) {
            EXPECT_TRUE(std::all_of(received.begin() + lead + expected.size(), received.end(), [](int16_t s) { return s == 0; }))
                << "sound after the span";
        }
        close(terminal_);
        terminal_ = -1;
    }
}

// --watch: saving the score and the patch together (the score by
// write-then-rename) gives one rebuild, and the edit is heard from where the
// music was; a compile error and then a vanished score are reported while
// the last good version keeps playing; Escape ends it.
TEST_F(ToolPlay, WatchRebuildsOnceAndKeepsTheLastGoodVersion) {
    const Samples before = render(20);
    start({"--watch", patchPath_, scorePath_});
    waitForText("[build 1]");
    waitUntilHeard(static_cast<size_t>(2 * kFrameRate));

    const auto saved = Clock::now();
    saveByRename(scorePath_, score(true));
    writeFile(patchPath_, kPatch);
    const size_t rebuilt = waitForText("[build 2]");
    const double saveToHeard = secondsSince(saved);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string broken = score(true) + "nonsense here\n";
    writeFile(scorePath_, broken);
    const std::string line = std::to_string(std::count(broken.begin(), broken.end(), '\n'));
    const size_t failed = waitForText("t.score:" + line + ": ", rebuilt);
    waitForText("compile error", failed);
    const size_t heardAfterError = static_cast<size_t>(fileSize(audioPath_)) / 4;
    fs::remove(scorePath_);
    waitForText("t.score has gone", failed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type("\x1b");
    expectExit(0);
    EXPECT_EQ(output().find("[build 3]"), std::string::npos) << "more than one rebuild:\n" << output();

    // The frames heard after the compile error belong to the edited piece,
    // taken up past where the first version had got to.
    writeFile(scorePath_, score(true));
    const Samples after = render(20);
    const Samples received = readRaw(audioPath_);
    ASSERT_GE(received.size() / 2, heardAfterError);
    const Samples window(received.begin() + 2 * (heardAfterError - 2048), received.begin() + 2 * heardAfterError);
    const auto inEdited = findFrames(after, window);
    ASSERT_TRUE(inEdited.has_value()) << "what played after the error is not the edited piece";
    EXPECT_GT(*inEdited, static_cast<size_t>(2 * kFrameRate)) << "the edit started over instead of going on";
    EXPECT_FALSE(findFrames(before, window).has_value());
    std::printf("from the save to the rebuilt piece playing: %.3f s\n", saveToHeard);
}

TEST_F(ToolPlay, TerminationRequestEndsWithConventionalStatusAndRestoresTerminal) {
    start({"--watch", patchPath_, scorePath_});
    waitForText("playing");
    kill(tool_, SIGTERM);
    expectExit(128 + SIGTERM);
}

// Faults that end the tool at once: one line on stderr, status 1.
TEST_F(ToolPlay, FaultsGiveOneLineAndStatusOne) {
    writeFile(dir_ + "/bad.wav", "not audio");
    struct Case {
        std::vector<std::string> arguments;
        const char* driver;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{patchPath_, scorePath_}, "none-such", "no audio device (Audio target 'none-such'"},
        {{patchPath_, scorePath_}, "none-such", "'velmora-tool render' writes the piece to a WAV file"},
        {{patchPath_, scorePath_, dir_ + "/bad.wav"}, "disk", dir_ + "/bad.wav: "},
        {{patchPath_, scorePath_, "--from", "nowhere"}, "disk", "nowhere"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {VELMORA_TOOL_PATH, "play"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Environment env;
        env.set = {{"SDL_AUDIODRIVER", c.driver}, {"SDL_DISKAUDIOFILE", audioPath_}};
        const std::string log = dir_ + "/play.log";
        const pid_t pid = spawn(argv, env, log);
        const auto status = waitExit(pid, kPatience);
        if (!status) killAndReap(pid);
        ASSERT_TRUE(status.has_value()) << c.message;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.message << ": wait status " << *status;
        const std::string text = readText(log);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velmora
