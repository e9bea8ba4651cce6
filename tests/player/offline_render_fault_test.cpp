// Faults of the offline render, `velmora --wav FILE`, run as its own process:
// killed midway and out of disk space. Neither may leave a file under the
// requested name.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/patch_builder.h"
#include "sequencer/song_builder.h"
#include "spawn.h"
#include "test_piece.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Starts velmora with stdout and stderr to logPath, stdin from /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logPath) {
    return test::spawn(argv, {}, logPath);
}

int waitStatus(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

class OfflineRenderFault : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-wav-fault-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        outDir_ = scratch_ + "/out";
        ASSERT_EQ(mkdir(outDir_.c_str(), 0755), 0);
        logPath_ = scratch_ + "/velmora.log";
    }
    void TearDown() override {
        if (mounted_) umount(outDir_.c_str());
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    // Nothing in the output directory but, at most, the temporary file of
    // the given process (which only a SIGKILL can leave behind).
    void expectNoFileUnderTheRequestedName(pid_t pid, bool temporaryAllowed) {
        const std::string temporary = "piece.wav.part-" + std::to_string(pid);
        for (const std::string& name : entries(outDir_)) {
            EXPECT_NE(name, "piece.wav");
            if (!temporaryAllowed || name != temporary) ADD_FAILURE() << "left behind: " << name;
        }
    }

    std::string scratch_, outDir_, logPath_;
    bool mounted_ = false;
};

// The built-in piece takes far longer than this to render, so the signal
// arrives while it is preparing or rendering, before any file is written.
constexpr auto kRunningTime = std::chrono::milliseconds(1500);

TEST_F(OfflineRenderFault, KilledMidwayLeavesNoFileUnderTheRequestedName) {
    struct Case {
        int signal;
        bool temporaryAllowed;  // nobody can clean up after SIGKILL
    };
    for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGKILL, true}}) {
        SCOPED_TRACE(strsignal(c.signal));
        const pid_t pid = spawn({VELMORA_PLAYER_PATH, "--wav", outDir_ + "/piece.wav"}, logPath_);
        std::this_thread::sleep_for(kRunningTime);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the render ended before it could be interrupted: "
                                                    << readText(logPath_);
        kill(pid, c.signal);
        status = waitStatus(pid);
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << "wait status " << status;
            EXPECT_NE(readText(logPath_).find("velmora: interrupted; no WAV file written"), std::string::npos)
                << readText(logPath_);
        }
        expectNoFileUnderTheRequestedName(pid, c.temporaryAllowed);
    }
}

// A regular file on a file system that fills up while the WAV is written:
// a 1 MiB tmpfs holds the header and a fraction of the samples.
TEST_F(OfflineRenderFault, FullDiskLeavesNoPartialFile) {
    if (mount("velmora-test", outDir_.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a 1 MiB tmpfs to fill (" << std::strerror(errno)
                     << "); this test needs root or CAP_SYS_ADMIN";
    }
    mounted_ = true;
    // The smallest piece (the fixed layout, silent) renders fastest; its
    // file is as long as any other's.
    ChannelLayout layout;
    PieceData piece;
    piece.patch = serializePatch(layout.builder.build());
    std::string error;
    ASSERT_TRUE(encodeSong({{0, 0, ControlChange, 7, 100}}, samplesPerTickFor(128.0, 480.0), piece.song, error)) << error;
    test::writePieceFiles(piece, scratch_);

    const std::string target = outDir_ + "/piece.wav";
    const pid_t pid = spawn({VELMORA_PLAYER_PATH, "--patch", scratch_ + "/piece.patch", "--song", scratch_ + "/piece.song",
                             "--wav", target},
                            logPath_);
    const int status = waitStatus(pid);
    const std::string log = readText(logPath_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << "\n" << log;
    EXPECT_NE(log.find("velmora: cannot write " + target + ": No space left on device"), std::string::npos) << log;
    expectNoFileUnderTheRequestedName(pid, false);
}

}  // namespace
}  // namespace velmora
