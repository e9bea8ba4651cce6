// The rig of the player's end-to-end tests: build/velmora runs on a virtual X
// display (Xvfb) with SDL's disk audio driver writing what the device receives
// to a file; a real key event from xdotool ends it. Tests skip when Xvfb or
// xdotool is not installed (scripts/install-deps.sh installs both).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn.h"
#include "test_piece.h"

namespace velmora::test {

namespace fs = std::filesystem;

inline constexpr const char* kCaption = "velmora by mulk / tarnquist";
inline constexpr double kFrameRate = 44100.0;
// SDL opens a device paused and may write a period or so of silence before
// it first pulls from the player.
inline constexpr size_t kDeviceSilenceFrames = 4096;
// Sanitizer builds prepare the piece (wavetables above all) many times more
// slowly, so the start-up before the head start takes seconds there.
inline constexpr double kStartupAllowance = VELMORA_SANITIZED_BUILD ? 60.0 : 0.0;
// The head start is a wait, not a speed: the first audio comes after it,
// within a loose bound.
inline constexpr double kFirstAudioEarliest = 4.0;
inline constexpr double kFirstAudioLatest = 10.0 + kStartupAllowance;

// In a sanitizer build the player's own reports go to its stderr; the exit
// status cannot carry them, since the player ends without running exit
// handlers.
inline void expectNoSanitizerReport(const std::string& output) {
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
}

// Samples of silence the device wrote before the piece's first frame: the
// received stream's leading silence less the piece's own.
inline size_t deviceLead(const Samples& received, const Samples& reference) {
    const size_t receivedZeros = leadingZeros(received);
    return receivedZeros - std::min(receivedZeros, leadingZeros(reference));
}

// A virtual X display for one test.
class VirtualDisplay {
public:
    bool start(const std::string& logPath) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            setsid();
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        char c;
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return false;
        name_ = ":" + number;
        return true;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

    // Runs xdotool on this display and returns what it printed.
    std::string xdotool(const std::string& arguments) const {
        const std::string command = "DISPLAY=" + name_ + " xdotool " + arguments + " 2>/dev/null";
        std::string out;
        if (FILE* f = popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, f) != nullptr) out += buffer;
            pclose(f);
        }
        return out;
    }

    // The id of the window with the player's caption, waiting for it to appear.
    std::string findPlayerWindow(double timeoutSeconds) const {
        const auto start = Clock::now();
        while (secondsSince(start) < timeoutSeconds) {
            std::string id = xdotool(std::string("search --name '^") + kCaption + "$'");
            if (!id.empty()) return id.substr(0, id.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

class PlayerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("Xvfb") || !onPath("xdotool"))
            GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps.sh installs them)";
        char pattern[] = "/tmp/velmora-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        audioPath_ = dir_ + "/device.raw";
        logPath_ = dir_ + "/player.log";
    }
    void TearDown() override {
        killAndReap(player_);
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
        else if (!dir_.empty()) std::printf("kept %s for inspection\n", dir_.c_str());
    }

    bool startDisplay() { return display_.start(dir_ + "/xvfb.log"); }

    // The player's environment: this test's display, the disk audio driver
    // writing to audioPath_ at the pace of real time.
    Environment playerEnvironment() const {
        Environment env;
        env.set = {{"DISPLAY", display_.name()},
                   {"SDL_AUDIODRIVER", "disk"},
                   {"SDL_DISKAUDIOFILE", audioPath_},
                   {"SDL_VIDEODRIVER", "x11"}};
        env.unset = {"WAYLAND_DISPLAY", "SDL_DISKAUDIODELAY"};
        return env;
    }

    std::vector<std::string> pieceArguments(bool testPiece) {
        if (!testPiece) return {};
        test::writePieceFiles(test::changingPiece(), dir_);
        return {"--patch", dir_ + "/piece.patch", "--song", dir_ + "/piece.song"};
    }

    // `velmora --wav` of the same piece: the frames playback must deliver.
    Samples referenceRender(const std::vector<std::string>& pieceArgs) {
        std::vector<std::string> argv = {VELMORA_PLAYER_PATH, "--wav", dir_ + "/reference.wav"};
        argv.insert(argv.end(), pieceArgs.begin(), pieceArgs.end());
        const pid_t pid = spawn(argv, {}, dir_ + "/reference.log");
        const auto status = waitExit(pid, 300);
        if (!status) killAndReap(pid);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readText(dir_ + "/reference.log");
        return readWavData(dir_ + "/reference.wav");
    }

    // Starts the player and waits until the device file has data; returns the
    // seconds from the start to the first audio.
    // program is the shipped player unless a test needs the test build's seams.
    double startPlayerAndWaitForAudio(const std::vector<std::string>& arguments, const Environment& env,
                                      const char* program = VELMORA_PLAYER_PATH) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto start = Clock::now();
        player_ = spawn(argv, env, logPath_);
        while (fileSize(audioPath_) == 0 && secondsSince(start) < kFirstAudioLatest + 10) {
            if (waitpid(player_, nullptr, WNOHANG) == player_) {
                player_ = -1;
                ADD_FAILURE() << "the player ended by itself: " << readText(logPath_);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return secondsSince(start);
    }

    // The time from a key press to the player's end: at least the time from
    // xdotool's return to the end, at most the time from its start.
    struct Latency {
        double atLeast, atMost;
    };

    // Ends the player with Escape: `press` and then `release` (xdotool
    // arguments).
    Latency endWithEscape(const std::string& press, const std::string& release = "") {
        const auto started = Clock::now();
        display_.xdotool(press);
        const auto sent = Clock::now();
        const auto status = waitExit(player_, 5);
        const Latency latency{secondsSince(sent), secondsSince(started)};
        if (!release.empty()) display_.xdotool(release);
        expectNoSanitizerReport(readText(logPath_));
        EXPECT_TRUE(status.has_value()) << "Escape did not end the player";
        if (status) {
            player_ = -1;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        }
        return latency;
    }

    void expectWindow() {
        const std::string id = display_.findPlayerWindow(5);
        ASSERT_FALSE(id.empty()) << "no window captioned \"" << kCaption << "\"";
        EXPECT_EQ(display_.xdotool("getwindowname " + id), std::string(kCaption) + "\n");
        const std::string geometry = display_.xdotool("getwindowgeometry " + id);
        EXPECT_NE(geometry.find("Position: 0,0"), std::string::npos) << geometry;
        EXPECT_NE(geometry.find("Geometry: 640x128"), std::string::npos) << geometry;
    }

    // Past the device's own leading silence, what it received must be the
    // piece's frames from the first one on.
    void expectReceivedIsPieceFromTheStart(const Samples& received, const Samples& reference) {
        const size_t lead = deviceLead(received, reference);
        ASSERT_LE(lead / 2, kDeviceSilenceFrames) << "playback began late or skipped frames";
        const size_t count = received.size() - lead;
        ASSERT_LE(count, reference.size());
        size_t mismatch = 0;
        while (mismatch < count && received[lead + mismatch] == reference[mismatch]) ++mismatch;
        EXPECT_EQ(mismatch, count) << "the device received something other than the piece at frame " << mismatch / 2;
    }

    VirtualDisplay display_;
    std::string dir_, audioPath_, logPath_;
    pid_t player_ = -1;
};

}  // namespace velmora::test
