// The real player end to end (the rig is in end_to_end.h): the built-in and a
// changing piece reach the device from their first frame, Escape ends the
// player from anywhere, and it copes without a device or a display.
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include "end_to_end.h"

namespace velmora {
namespace {

using namespace test;

// CPU time of one thread of a process, in seconds.
double threadCpuSeconds(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// No arguments: the built-in piece, ended by Escape held outside the window,
// which only the system-wide key query sees.
TEST_F(PlayerEndToEnd, BuiltInPiecePlaysFromTheStartUntilEscapeAnywhere) {
    ASSERT_TRUE(startDisplay());
    const Samples reference = referenceRender({});
    ASSERT_FALSE(reference.empty());
    const double firstAudio = startPlayerAndWaitForAudio({}, playerEnvironment());
    ASSERT_GT(player_, 0);
    EXPECT_GE(firstAudio, kFirstAudioEarliest);
    EXPECT_LE(firstAudio, kFirstAudioLatest);
    expectWindow();

    // The main thread's share of a core while the piece plays.
    const double cpuBefore = threadCpuSeconds(player_, player_);
    const auto measureStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpuShare = (threadCpuSeconds(player_, player_) - cpuBefore) / secondsSince(measureStart);

    // The pointer away from the window: with no window manager the key goes
    // to the root window, never to the player's.
    display_.xdotool("mousemove 900 700");
    // What running xdotool costs by itself, part of the latency's upper bound.
    const auto toolStart = Clock::now();
    display_.xdotool("getmouselocation");
    const double toolSeconds = secondsSince(toolStart);
    const Latency latency = endWithEscape("keydown Escape", "keyup Escape");
    expectReceivedIsPieceFromTheStart(readRaw(audioPath_), reference);
    EXPECT_GE(fileSize(audioPath_) / 4, static_cast<off_t>(kFrameRate)) << "less than a second reached the device";
    std::printf("first audio after %.3f s; main thread CPU while playing %.2f %% of a core; "
                "Escape (held, outside the window) to exit %.1f to %.1f ms (an xdotool run alone: %.1f ms)\n",
                firstAudio, 100.0 * cpuShare, 1000.0 * latency.atLeast, 1000.0 * latency.atMost, 1000.0 * toolSeconds);
}

// A piece that changes every block, compared bit for bit; Escape typed into
// the focused window.
TEST_F(PlayerEndToEnd, ChangingPieceReachesTheDeviceBitForBitAndEscapeInTheWindowEndsIt) {
    ASSERT_TRUE(startDisplay());
    const auto piece = pieceArguments(true);
    const Samples reference = referenceRender(piece);
    ASSERT_FALSE(reference.empty());
    const double firstAudio = startPlayerAndWaitForAudio(piece, playerEnvironment());
    ASSERT_GT(player_, 0);
    EXPECT_GE(firstAudio, kFirstAudioEarliest);
    EXPECT_LE(firstAudio, kFirstAudioLatest);
    const std::string id = display_.findPlayerWindow(5);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    display_.xdotool("windowfocus --sync " + id);
    const Latency latency = endWithEscape("key Escape");
    const Samples received = readRaw(audioPath_);
    EXPECT_GE(received.size() / 2, static_cast<size_t>(kFrameRate)) << "less than a second reached the device";
    expectReceivedIsPieceFromTheStart(received, reference);
    std::printf("first audio after %.3f s; Escape (typed in the window) to exit %.1f to %.1f ms\n", firstAudio,
                1000.0 * latency.atLeast, 1000.0 * latency.atMost);
}

// With the test build's slowdown the renderer falls behind the device within
// the head start: the device receives the piece up to where the renderer was,
// then silence, and the frames rendered later are never heard.
TEST_F(PlayerEndToEnd, SlowRendererIsHeardUntilPlaybackOvertakesItThenSilence) {
    ASSERT_TRUE(startDisplay());
    const auto piece = pieceArguments(true);
    const Samples reference = referenceRender(piece);
    Environment env = playerEnvironment();
    env.set.emplace_back("VELMORA_TEST_SLOW_RENDER_US", "2000");  // about a sixth of real time
    startPlayerAndWaitForAudio(piece, env, VELMORA_TEST_PLAYER_PATH);
    ASSERT_GT(player_, 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    endWithEscape("keydown Escape", "keyup Escape");
    const Samples received = readRaw(audioPath_);

    // Every frame the device received is the piece's frame at its own
    // position or silence; past the point where playback overtook the
    // renderer (within a device period or two of racing) only silence.
    const size_t lead = deviceLead(received, reference);
    ASSERT_LT(leadingZeros(received), received.size()) << "nothing of the piece was heard";
    ASSERT_LE(lead / 2, kDeviceSilenceFrames) << "playback began late or skipped frames";
    size_t lastHeard = 0;
    for (size_t i = 0; lead + i < received.size(); ++i) {
        if (received[lead + i] == 0) continue;
        ASSERT_LT(i, reference.size());
        ASSERT_EQ(received[lead + i], reference[i]) << "frame " << i / 2 << " is not the piece's frame at its place";
        lastHeard = i;
    }
    const size_t heardFrames = lastHeard / 2 + 1;
    // 2 ms per 16-frame block renders about 0.2 s of the piece per second of
    // the head start and of playback.
    EXPECT_LT(heardFrames, static_cast<size_t>(3 * kFrameRate));
    EXPECT_GT((received.size() - lead) / 2 - heardFrames, static_cast<size_t>(kFrameRate)) << "playback never overtook";
}

// The slowdown is a seam of the test build only: the shipped program does not
// even hold the variable's name, while the test build does (so the search
// would find it).
TEST(PlayerBuilds, OnlyTheTestBuildReadsTheSlowRenderVariable) {
    const auto holdsName = [](const char* program) {
        std::ifstream in(program, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(bytes.empty()) << program;
        return bytes.find("VELMORA_TEST_SLOW_RENDER_US") != std::string::npos;
    };
    EXPECT_FALSE(holdsName(VELMORA_PLAYER_PATH));
    EXPECT_TRUE(holdsName(VELMORA_TEST_PLAYER_PATH));
}

// No audio device: one line pointing to --wav; the window stays, nothing ends
// by itself, and Ctrl+C ends it with status 130.
TEST_F(PlayerEndToEnd, WithoutAnAudioDeviceItSaysSoAndKeepsRunning) {
    ASSERT_TRUE(startDisplay());
    Environment env = playerEnvironment();
    env.set.emplace_back("SDL_AUDIODRIVER", "none-such");
    player_ = spawn({VELMORA_PLAYER_PATH}, env, logPath_);
    expectWindow();
    // The device is opened after the start-up and the head start.
    const auto start = Clock::now();
    while (readText(logPath_).find("no audio device") == std::string::npos && secondsSince(start) < kFirstAudioLatest)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(waitExit(player_, 0).has_value()) << "the player ended by itself: " << readText(logPath_);
    const std::string log = readText(logPath_);
    EXPECT_NE(log.find("no audio device"), std::string::npos) << log;
    EXPECT_NE(log.find("--wav"), std::string::npos) << log;
    kill(player_, SIGINT);
    const auto status = waitExit(player_, 5);
    ASSERT_TRUE(status.has_value());
    player_ = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGINT) << "wait status " << *status;
    expectNoSanitizerReport(readText(logPath_));
}

// No display: one line, the piece still plays, and the controlling terminal
// takes Escape (or a signal) and gets its mode back.
class PlayerWithoutDisplay : public PlayerEndToEnd {
protected:
    // Runs the player on a pseudo-terminal of its own, in the foreground.
    void startOnTerminal() {
        termios original;
        pid_t pid = forkpty(&terminal_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", audioPath_.c_str(), 1);
            execl(VELMORA_PLAYER_PATH, VELMORA_PLAYER_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        player_ = pid;
        ASSERT_EQ(tcgetattr(terminal_, &original), 0);
        originalFlags_ = original.c_lflag;
        EXPECT_EQ(terminalFlagsOnceTaken(terminal_, originalFlags_, 5) & (ECHO | ICANON), 0u)
            << "the player did not take the terminal";
    }
    void TearDown() override {
        killAndReap(player_);
        player_ = -1;
        if (terminal_ >= 0) close(terminal_);
        PlayerEndToEnd::TearDown();
    }
    std::string terminalOutput() {
        std::string out;
        char buffer[256];
        pollfd p{terminal_, POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 100) > 0 && (n = read(terminal_, buffer, sizeof buffer)) > 0) out.append(buffer, n);
        return out;
    }
    void expectTerminalRestored() {
        termios after;
        ASSERT_EQ(tcgetattr(terminal_, &after), 0);
        EXPECT_EQ(after.c_lflag & (ECHO | ICANON), originalFlags_ & (ECHO | ICANON));
    }

    int terminal_ = -1;
    tcflag_t originalFlags_ = 0;
};

TEST_F(PlayerWithoutDisplay, PlaysAndEscapeInTheTerminalEndsIt) {
    startOnTerminal();
    ASSERT_GT(player_, 0);
    const auto start = Clock::now();
    while (fileSize(audioPath_) == 0 && secondsSince(start) < kFirstAudioLatest + 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(fileSize(audioPath_), 0) << "no audio without a display";
    const std::string out = terminalOutput();
    EXPECT_NE(out.find("no display"), std::string::npos) << out;
    // An arrow key's sequence starts with Escape too and must not end the piece.
    ASSERT_EQ(write(terminal_, "\x1b[A", 3), 3);
    EXPECT_FALSE(waitExit(player_, 0.3).has_value()) << "an arrow key ended the player";
    ASSERT_EQ(write(terminal_, "\x1b", 1), 1);
    const auto status = waitExit(player_, 5);
    ASSERT_TRUE(status.has_value()) << "Escape in the terminal did not end the player";
    player_ = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    expectTerminalRestored();
    expectNoSanitizerReport(out + terminalOutput());
}

TEST_F(PlayerWithoutDisplay, TerminationRequestEndsWithConventionalStatusAndRestoresTerminal) {
    startOnTerminal();
    ASSERT_GT(player_, 0);
    kill(player_, SIGTERM);
    const auto status = waitExit(player_, 5);
    ASSERT_TRUE(status.has_value());
    player_ = -1;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << "wait status " << *status;
    expectTerminalRestored();
}

}  // namespace
}  // namespace velmora
