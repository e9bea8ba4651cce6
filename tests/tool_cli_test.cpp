// velmora-tool as a user runs it: exit status 0 on success, and otherwise a
// non-zero status with one line on stderr naming the file and the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "player/piece_files.h"
#include "player/render.h"
#include "player/startup.h"
#include "support/test_support.h"

namespace {

// status is the tool's exit code, or -1 when std::system reports that it did not exit normally;
// err is everything it wrote to stderr.
struct Outcome {
    int status;
    std::string err;
};

// The binary is looked for in the build tree the tests were configured with, and each test skips
// when it is absent.
const std::string kTool = std::string(VELMORA_BINARY_DIR) + "/velmora-tool";

// Per process, so parallel test runs (ctest -j, several build trees) never
// share a scratch file.
std::string scratch(const std::string& name) {
    // The same name within one process always gives the same path. Every run() therefore
    // overwrites one stderr.txt, and a test's cases share their out file.
    return (std::filesystem::temp_directory_path() / ("velmora-cli-" + std::to_string(getpid()) + "-" + name)).string();
}

// stdout goes to /dev/null and stderr to a scratch file that the shell's > truncates on each call,
// so err holds only this run's lines. WIFEXITED and WEXITSTATUS unpack the POSIX wait status that
// std::system returns.
Outcome run(const std::string& arguments) {
    const std::string errPath = scratch("stderr.txt");
    const int raw = std::system((kTool + " " + arguments + " > /dev/null 2> " + errPath).c_str());
    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

// Binary mode writes the bytes exactly as given, embedded NULs included.
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ToolCli, FailuresGiveOneLineNamingTheFile) {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const std::string badPatch = scratch("bad.patch"), junk = scratch("junk.bin"), out = scratch("out.bin");
    // The third line names an unknown module, which the first case expects as ':3:'. The same text
    // also fails as a song at ':1:', since its first word is not one the song language opens with.
    write(badPatch, "root = Mul(bus, 1)\nbus = Mixer(gates, 1*16)\nx = Nope(1)\n");
    // The length argument keeps the bytes after the NUL. Without it the string would stop after 11
    // characters, and the song dump case expects 18 bytes.
    write(junk, std::string("not a patch\0at all", 18));  // binary: sources are told apart as text
    const std::string data = std::string(VELMORA_SOURCE_DIR) + "/data";
    struct Case {
        std::string arguments;
        std::string message;
    };
    // A case whose message is only the file name and ': ' pins the prefix, not the wording of the
    // fault.
    const std::vector<Case> cases = {
        {"patch build " + badPatch + " -o " + out, badPatch + ":3: unknown module 'Nope'"},
        {"patch dump " + junk, junk + ": word count"},
        {"song dump " + junk, junk + ": the blob is 18 bytes, shorter than its 122-byte length table"},
        {"song build " + badPatch + " -o " + out, badPatch + ":1: expected 'tempo', 'pattern', 'channel' or 'section'"},
        {"render --patch " + junk + " --song " + junk + " -o " + scratch("x.wav"), junk + ": "},
        {"gsm decode " + junk + " -o " + scratch("x.wav"), junk + ": not a RIFF WAVE file"},
        {"samples build " + junk + " -o " + out, junk + ": "},
        {"patch build " + scratch("missing.patch") + " -o " + out, "missing.patch: No such file"},
    };
    // rfind at position 0 tests that err starts with the tool's prefix, and a count of exactly one
    // newline means one line.
    for (const Case& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_NE(r.status, 0) << c.arguments;
        EXPECT_EQ(r.err.rfind("velmora-tool: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n got: " << r.err;
    }
    // Both build cases would write out, so its absence after the loop shows that no failing build
    // left a file.
    EXPECT_FALSE(std::filesystem::exists(out));  // nothing written on failure
}

TEST(ToolCli, BuildsDumpsAndHelpsAtEveryLevel) {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const std::string dir = scratch("builtin");
    // builtin writes patch.bin, song.bin and samples.bin into dir, which the loop below reads
    // back.
    EXPECT_EQ(run("builtin " + dir).status, 0);
    // The program embeds exactly what `builtin` compiles from data/.
    const velmora::PieceData piece = velmora::builtinPiece();
    const std::pair<const char*, const std::vector<uint8_t>*> files[] = {
        {"patch.bin", &piece.patch}, {"song.bin", &piece.song}, {"samples.bin", &piece.samples}};
    for (const auto& [name, embedded] : files) {
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(velmora::readWholeFile(dir + "/" + name, bytes, error)) << error;
        EXPECT_FALSE(bytes.empty()) << name;
        EXPECT_TRUE(bytes == *embedded) << name;
    }
    // These steps check only the exit status; the s.mid that song dump writes is the input of song
    // build.
    EXPECT_EQ(run("patch dump " + dir + "/patch.bin --dot " + dir + "/p.dot").status, 0);
    EXPECT_EQ(run("song dump " + dir + "/song.bin --midi " + dir + "/s.mid").status, 0);
    EXPECT_EQ(run("song build " + dir + "/s.mid -o " + dir + "/again.bin").status, 0);
    // Help at each command level must succeed, while no command at all and an unknown subcommand
    // must fail.
    for (const char* help : {"--help", "patch --help", "patch build --help", "song dump --help", "gsm encode --help",
                             "samples build --help", "render --help", "builtin --help"})
        EXPECT_EQ(run(help).status, 0) << help;
    EXPECT_NE(run("").status, 0);
    EXPECT_NE(run("patch frobnicate").status, 0);
    std::filesystem::remove_all(dir);
}

// --seconds rarely names a whole number of 16-frame blocks: the WAV holds
// exactly the frames asked for, the same as the piece's first frames.
TEST(ToolCli, RenderWritesExactlyTheSecondsAskedFor) {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const velmora::PieceData piece = velmora::test::noisePiece();
    const std::string patch = scratch("noise.bin"), song = scratch("noise.song"), wav = scratch("noise.wav");
    write(patch, std::string(piece.patch.begin(), piece.patch.end()));
    write(song, std::string(piece.song.begin(), piece.song.end()));
    struct Case {
        const char* seconds;
        uint32_t frames;
    };
    // frames is seconds × 44100 rounded up: 3.3 gives 145530, and 0.0001 gives 4.41, so 5 frames.
    const Case cases[] = {{"0.5", 22050}, {"1", 44100}, {"2", 88200}, {"3.3", 145530}, {"0.0001", 5}};
    velmora::Player player;
    std::string error;
    ASSERT_TRUE(velmora::startPlayer(player, piece, error)) << error;
    // 145536 frames is 9096 whole 16-frame blocks, the fewest that cover 145530. Two int16 per
    // frame hold the stereo reference rendered in process.
    std::vector<int16_t> longer(2 * 145536);
    velmora::renderBlocks(player, longer.data(), 145536 / 16, nullptr);
    for (const Case& c : cases) {
        const Outcome r = run("render --patch " + patch + " --song " + song + " --seconds " + c.seconds + " -o " + wav);
        ASSERT_EQ(r.status, 0) << c.seconds << ": " << r.err;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(velmora::readWholeFile(wav, bytes, error)) << error;
        // The file is a 44-byte header and then 4 bytes per frame (two 16-bit samples), so 0.5
        // seconds is 44 + 88200 bytes.
        ASSERT_EQ(bytes.size(), 44 + 4 * static_cast<size_t>(c.frames)) << c.seconds;
        // The data must equal the first frames of the in-process render, even where the tool's
        // last block is cut short.
        EXPECT_EQ(std::memcmp(bytes.data() + 44, longer.data(), 4 * static_cast<size_t>(c.frames)), 0) << c.seconds;
    }
    // Negative seconds must fail.
    EXPECT_NE(run("render --patch " + patch + " --song " + song + " --seconds -1 -o " + wav).status, 0);

    // Bytes after the patch's last word or the song's last stream: ignored,
    // with one warning line for each file.
    write(patch, std::string(piece.patch.begin(), piece.patch.end()) + "xyz");
    // The 3 and 5 appended bytes are the counts that each warning must report.
    write(song, std::string(piece.song.begin(), piece.song.end()) + "12345");
    const Outcome r = run("render --patch " + patch + " --song " + song + " --seconds 0.01 -o " + wav);
    EXPECT_EQ(r.status, 0) << r.err;
    // This is an exact match: the patch warning comes before the song warning, nothing else is on
    // stderr, and the status is still 0.
    EXPECT_EQ(r.err, "velmora-tool: warning: " + patch + ": 3 bytes after the last word are ignored\n" +
                         "velmora-tool: warning: " + song + ": 5 bytes after the last stream are ignored\n");
    // patch dump reports the same trailing bytes with the same warning line.
    const Outcome dump = run("patch dump " + patch);
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "velmora-tool: warning: " + patch + ": 3 bytes after the last word are ignored\n");
    for (const std::string& f : {patch, song, wav}) std::filesystem::remove(f);
}

}  // namespace
