// The source watch of `velmora-tool play --watch`: a save of a watched file
// (in place, by write-then-rename, or several files at once) is reported
// once; other files in the same folders are not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tools/file_watch.h"

namespace velmora::tool {
namespace {

namespace fs = std::filesystem;
using Clock = FileWatch::Clock;

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// The reports within `window`, polling as the play command does.
int reportsWithin(FileWatch& watch, std::chrono::milliseconds window) {
    int reports = 0;
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
        reports += watch.settled(Clock::now()) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reports;
}

TEST(FileWatch, ReportsEachBurstOfSavesOnceAndNothingElse) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-watch-" + std::to_string(getpid()));
    fs::create_directories(dir / "samples");
    write(dir / "a.score", "1");
    write(dir / "b.patch", "1");
    write(dir / "notes.txt", "1");

    struct Case {
        const char* what;
        std::function<void()> change;
        int reports;
    };
    const std::vector<Case> cases = {
        {"one file saved in place", [&] { write(dir / "a.score", "2"); }, 1},
        {"two files saved at once",
         [&] {
             write(dir / "a.score", "3");
             write(dir / "b.patch", "3");
         },
         1},
        {"write a new file, rename it over the old",
         [&] {
             write(dir / ".a.score.tmp", "4");
             fs::rename(dir / ".a.score.tmp", dir / "a.score");
         },
         1},
        {"another file in the same folder", [&] { write(dir / "notes.txt", "2"); }, 0},
        {"a new WAV in the samples folder", [&] { write(dir / "samples" / "x.wav", "1"); }, 1},
        {"something else in the samples folder", [&] { write(dir / "samples" / "x.txt", "1"); }, 0},
        {"a watched file deleted", [&] { fs::remove(dir / "b.patch"); }, 1},
    };

    FileWatch watch;
    watch.quiet = std::chrono::milliseconds(50);
    std::string error;
    ASSERT_TRUE(watch.open({(dir / "a.score").string(), (dir / "b.patch").string()}, {(dir / "samples").string()},
                           ".wav", error))
        << error;
    for (const Case& c : cases) {
        c.change();
        // A report needs the quiet time after the last event; waiting many
        // times longer shows that no second report follows.
        EXPECT_EQ(reportsWithin(watch, std::chrono::milliseconds(400)), c.reports) << c.what;
    }
    fs::remove_all(dir);
}

// The clock is the caller's, so the quiet time is checked at chosen moments.
TEST(FileWatch, ChangesSettleBeforeTheyAreReported) {
    using std::chrono::milliseconds;
    const fs::path dir = fs::temp_directory_path() / ("velmora-settle-" + std::to_string(getpid()));
    fs::create_directories(dir);
    FileWatch watch;
    watch.quiet = milliseconds(200);
    watch.longest = milliseconds(1000);
    std::string error;
    ASSERT_TRUE(watch.open({(dir / "a.score").string(), (dir / "b.patch").string()}, {}, ".wav", error)) << error;
    const auto t = Clock::now();
    write(dir / "a.score", "1");
    EXPECT_FALSE(watch.settled(t));
    write(dir / "b.patch", "1");  // an editor saving the second file a little later
    EXPECT_FALSE(watch.settled(t + milliseconds(150)));
    EXPECT_FALSE(watch.settled(t + milliseconds(300))) << "reported before the second change had settled";
    EXPECT_TRUE(watch.settled(t + milliseconds(351)));
    EXPECT_FALSE(watch.settled(t + milliseconds(900)));

    // Changes that never stop are still reported, once the longest wait is up.
    const auto u = t + milliseconds(2000);
    int reports = 0;
    for (int step = 0; step <= 10; ++step) {
        write(dir / "a.score", std::to_string(step));
        reports += watch.settled(u + milliseconds(100 * step)) ? 1 : 0;
    }
    EXPECT_EQ(reports, 1);
    fs::remove_all(dir);
}

TEST(FileWatch, UnwatchableFolderIsNamed) {
    FileWatch watch;
    std::string error;
    EXPECT_FALSE(watch.open({"/nonexistent-velmora-folder/a.score"}, {}, ".wav", error));
    EXPECT_NE(error.find("/nonexistent-velmora-folder"), std::string::npos) << error;
}

}  // namespace
}  // namespace velmora::tool
