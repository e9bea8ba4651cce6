// velmora-tool as a user runs it: exit status 0 on success, and otherwise a
// non-zero status with one line on stderr naming the file and the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "player/piece_files.h"
#include "player/startup.h"

namespace {

struct Outcome {
    int status;
    std::string err;
};

const std::string kTool = std::string(VELMORA_BINARY_DIR) + "/velmora-tool";

// Per process, so parallel test runs (ctest -j, several build trees) never
// share a scratch file.
std::string scratch(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("velmora-cli-" + std::to_string(getpid()) + "-" + name)).string();
}

Outcome run(const std::string& arguments) {
    const std::string errPath = scratch("stderr.txt");
    const int raw = std::system((kTool + " " + arguments + " > /dev/null 2> " + errPath).c_str());
    std::ifstream in(errPath);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text.str()};
}

void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(ToolCli, FailuresGiveOneLineNamingTheFile) {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const std::string badPatch = scratch("bad.patch"), junk = scratch("junk.bin"), out = scratch("out.bin");
    write(badPatch, "root = Mul(bus, 1)\nbus = Mixer(gates, 1*16)\nx = Nope(1)\n");
    write(junk, std::string("not a patch\0at all", 18));  // binary: sources are told apart as text
    const std::string data = std::string(VELMORA_SOURCE_DIR) + "/data";
    struct Case {
        std::string arguments;
        std::string message;
    };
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
    for (const Case& c : cases) {
        const Outcome r = run(c.arguments);
        EXPECT_NE(r.status, 0) << c.arguments;
        EXPECT_EQ(r.err.rfind("velmora-tool: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n got: " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));  // nothing written on failure
}

TEST(ToolCli, BuildsDumpsAndHelpsAtEveryLevel) {
    if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const std::string dir = scratch("builtin");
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
    EXPECT_EQ(run("patch dump " + dir + "/patch.bin --dot " + dir + "/p.dot").status, 0);
    EXPECT_EQ(run("song dump " + dir + "/song.bin --midi " + dir + "/s.mid").status, 0);
    EXPECT_EQ(run("song build " + dir + "/s.mid -o " + dir + "/again.bin").status, 0);
    for (const char* help : {"--help", "patch --help", "patch build --help", "song dump --help", "gsm encode --help",
                             "samples build --help", "render --help", "builtin --help"})
        EXPECT_EQ(run(help).status, 0) << help;
    EXPECT_NE(run("").status, 0);
    EXPECT_NE(run("patch frobnicate").status, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
