// The golden output: the SHA-256 of the whole built-in piece exactly as
// `velmora --wav` writes it, so any change of a single output bit fails here.
// The recorded value (tests/golden/piece.sha256) changes only in a commit
// that means to change the sound, made with scripts/update-golden.sh.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(Golden, BuiltInPieceRendersToTheRecordedHash) {
#if !VELMORA_REFERENCE_BUILD
    GTEST_SKIP() << "the golden hash belongs to the reference build (GCC, Release, no sanitizer)";
#elif defined(_WIN32)
    GTEST_SKIP() << "the Windows render is compared with the Linux one by scripts/windows-check.sh";
#else
    std::ifstream golden(VELMORA_SOURCE_DIR "/tests/golden/piece.sha256");
    std::string expected;
    ASSERT_TRUE(golden >> expected) << "tests/golden/piece.sha256 is missing";

    const std::string wav = VELMORA_BINARY_DIR "/golden-piece.wav";
    std::remove(wav.c_str());
    const std::string render = "\"" VELMORA_BINARY_DIR "/velmora\" --wav \"" + wav + "\"";
    ASSERT_EQ(std::system(render.c_str()), 0) << render;

    const std::string hash = "sha256sum \"" + wav + "\"";
    std::FILE* pipe = popen(hash.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << hash;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    std::remove(wav.c_str());
    ASSERT_TRUE(read && status == 0) << hash;
    std::string actual;
    std::istringstream(line) >> actual;

    EXPECT_EQ(actual, expected) << "the rendered piece changed; if the change is meant, record it with "
                                   "scripts/update-golden.sh in a commit that says why the sound changes";
#endif
}

}  // namespace
