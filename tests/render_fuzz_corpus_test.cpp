// The renderer fuzz target's committed inputs (tests/fuzz/corpus/render) in
// the ordinary suite, so the sanitizer pass runs them on every change: the
// seeds still load and sound, and every input, seed or past finding, renders
// the same bits from two fresh starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/render_input.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct CorpusFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<CorpusFile> renderCorpus() {
    std::vector<CorpusFile> files;
    for (const auto& entry : fs::directory_iterator(VELMORA_SOURCE_DIR "/tests/fuzz/corpus/render")) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.push_back({entry.path().filename().string(),
                         {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}});
    }
    std::sort(files.begin(), files.end(), [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
    return files;
}

std::vector<int16_t> render(const CorpusFile& file) {
    return fuzz::renderFuzzPiece(fuzz::splitRenderInput(file.bytes.data(), file.bytes.size()));
}

TEST(RenderFuzzCorpus, SeedsLoadAndSoundWithinTheRenderedBlocks) {
    int seeds = 0;
    for (const CorpusFile& file : renderCorpus()) {
        if (file.name.rfind("seed-", 0) != 0) continue;
        ++seeds;
        SCOPED_TRACE(file.name);
        const std::vector<int16_t> out = render(file);
        ASSERT_FALSE(out.empty()) << "a loader refuses the seed (tests/fuzz/seeds/make-render-seeds.sh remakes it)";
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](int16_t s) { return s != 0; })) << "silent";
    }
    EXPECT_GT(seeds, 0) << "no seeds found";
}

TEST(RenderFuzzCorpus, EveryInputRendersTheSameBitsFromAFreshStart) {
    for (const CorpusFile& file : renderCorpus()) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(render(file), render(file));
    }
}

}  // namespace
}  // namespace velmora
