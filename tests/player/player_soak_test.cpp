// The whole built-in piece played in real time, start to end and beyond
// (ctest label `soak`, about six minutes): every frame of `velmora --wav`
// reaches the device, then only silence; resident memory does not grow after
// the first half minute; Escape still ends the player once the piece is over.
#include <gtest/gtest.h>

#include "end_to_end.h"

namespace velmora {
namespace {

using namespace test;

// Resident memory is read this long after the start, when start-up and the
// whole render are normally long done (the renderer runs many times faster
// than real time), and again once the piece is over. On a busy machine the
// render may still be filling the buffer then: the early reading waits for
// the render thread to end.
constexpr double kEarlyReadingSeconds = 30.0;
// Growth allowed between the two readings: the odd page of the audio
// library's or the C library's own, far below one second of the piece
// (176,400 bytes of buffer) per minute.
constexpr long kResidentToleranceKiB = 1024;
// Silence the device must have played past the buffer's end before the
// piece counts as over.
constexpr double kSilenceAfterEndSeconds = 5.0;
// Real time drifts a little under load: the wait for the end allows this much
// beyond the piece's own length.
constexpr double kPlaybackSlackSeconds = 60.0;

// VmRSS of a process in KiB, or -1.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string threadName(const std::string& taskDir) {
    std::ifstream in(taskDir + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// True while the render thread runs: the one thread besides the main thread
// that carries the program's own name (the audio library names its threads).
bool renderThreadRunning(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    const std::string name = threadName(process);
    for (const auto& task : fs::directory_iterator(process + "/task"))
        if (task.path().filename() != std::to_string(pid) && threadName(task.path().string()) == name) return true;
    return false;
}

class PlayerSoak : public PlayerEndToEnd {};

TEST_F(PlayerSoak, BuiltInPiecePlaysToTheEndThenSilenceWithoutGrowingAndEscapeStillEndsIt) {
    ASSERT_TRUE(startDisplay());
    const Samples reference = referenceRender({});
    ASSERT_EQ(reference.size(), 2 * static_cast<size_t>(315 * kFrameRate));
    const auto start = Clock::now();
    startPlayerAndWaitForAudio({}, playerEnvironment());
    ASSERT_GT(player_, 0);

    while (secondsSince(start) < kEarlyReadingSeconds || (renderThreadRunning(player_) && secondsSince(start) < 300))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(renderThreadRunning(player_)) << "the render thread still runs after 300 s";
    const double earlySeconds = secondsSince(start);
    const long earlyKiB = residentKiB(player_);
    ASSERT_GT(earlyKiB, 0);

    // Until the device has played the piece and some silence after it: its
    // leading silence, the piece, then kSilenceAfterEndSeconds.
    const off_t wanted = static_cast<off_t>(2 * sizeof(int16_t)) *
                         static_cast<off_t>(kDeviceSilenceFrames + reference.size() / 2 +
                                            static_cast<size_t>(kSilenceAfterEndSeconds * kFrameRate));
    const double deadline = secondsSince(start) + static_cast<double>(wanted) / (4 * kFrameRate) + kPlaybackSlackSeconds;
    while (fileSize(audioPath_) < wanted && secondsSince(start) < deadline) {
        ASSERT_FALSE(waitExit(player_, 0).has_value()) << "the player ended by itself: " << readText(logPath_);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GE(fileSize(audioPath_), wanted) << "the device did not reach the piece's end within " << deadline << " s";
    const long endKiB = residentKiB(player_);
    const double played = secondsSince(start);

    endWithEscape("keydown Escape", "keyup Escape");
    EXPECT_LE(endKiB, earlyKiB + kResidentToleranceKiB)
        << "resident memory grew from " << earlyKiB << " KiB at " << earlySeconds << " s to " << endKiB
        << " KiB after the piece";

    // The device's own leading silence, every frame of the piece, then only
    // silence to the end of what it received.
    const Samples received = readRaw(audioPath_);
    const size_t lead = deviceLead(received, reference);
    ASSERT_LE(lead / 2, kDeviceSilenceFrames) << "playback began late or skipped frames";
    ASSERT_GE(received.size(), lead + reference.size());
    size_t mismatch = 0;
    while (mismatch < reference.size() && received[lead + mismatch] == reference[mismatch]) ++mismatch;
    EXPECT_EQ(mismatch, reference.size()) << "the device received something other than the piece at frame "
                                          << mismatch / 2;
    const auto after = received.begin() + static_cast<std::ptrdiff_t>(lead + reference.size());
    const auto sound = std::find_if(after, received.end(), [](int16_t s) { return s != 0; });
    EXPECT_EQ(sound, received.end()) << "sound " << (sound - after) / 2 << " frames after the buffer's end";
    std::printf("played %.1f s; the device received %zu frames after the piece's end; resident memory %ld KiB at "
                "%.1f s, %ld KiB after the piece\n",
                played, static_cast<size_t>(received.end() - after) / 2, earlyKiB, earlySeconds, endKiB);
}

}  // namespace
}  // namespace velmora
