// velmora-tool render with spans, solo, mute and stems: stems that add up to
// the master, solo and ranges against the full render through the command
// line, and bad requests that get one message and write nothing.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/named_patch.h"
#include "tools/render_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Checks velmora-tool's render path in two ways. In process, a small piece is loaded with
// tool::loadPiece and rendered to stems, and the stems' samples must add up to the master. Through
// the command line, the built tool is run with std::system and its files and stderr are read back.
// Scratch gives each test a folder named after the process id, and run captures the exit status
// and stderr text of one call. RenderCommand first has the tool write its builtin piece into that
// folder, so later calls can point at its samples, patch and song files. Tests that need the tool
// binary skip when it is not built.
const std::string kTool = std::string(VELMORA_BINARY_DIR) + "/velmora-tool";
const std::string kData = std::string(VELMORA_SOURCE_DIR) + "/data";

// A folder of this process's own, removed at the end.
class Scratch {
public:
    // The folder name depends only on the process id. Two Scratch objects alive at once in one
    // process therefore share a folder, and the first one destroyed removes it for both.
    Scratch() : dir_(fs::temp_directory_path() / ("velmora-render-" + std::to_string(getpid()))) {
        fs::create_directories(dir_);
    }
    ~Scratch() { fs::remove_all(dir_); }
    // Maps a name to a path inside the folder; the name may hold subfolders, as in
    // "stems/master.wav".
    std::string operator()(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// the next line reads it or passes it on; an existing file is truncated.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds the interleaved float samples and the format fields libsndfile reports; it stays all zero
// and empty when the file would not open.
struct Audio {
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::vector<float> samples;
};

Audio readAudio(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // EXPECT rather than ASSERT, because ASSERT cannot return a value from this function; on
    // failure the caller's size checks then fail on the empty result.
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    Audio a;
    if (file == nullptr) return a;
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.format = info.format;
    // Frames times channels, because sf_readf_float fills whole interleaved frames.
    a.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, a.samples.data(), info.frames);
    sf_close(file);
    return a;
}

constexpr const char* kSumScore = R"(tempo 120
section intro at bar 0
section verse at bar 1.2
channel 0
  c4 1/2
  e4+g4 1/2
  r 1
  c5 1 hold 2
end
channel 3
  c4 1/4
  c4 1/4
  c4 1/4 hold 1
end
channel 4
  c2 1 hold 3
end
)";

TEST(Stems, AddUpToTheMasterAndAreNamedByChannel) {
    Scratch scratch;
    write(scratch("sum.patch"), test::kSumOfGatesPatch);
    write(scratch("sum.score"), kSumScore);
    tool::PieceInput piece;
    std::string error;
    ASSERT_TRUE(tool::loadPiece(scratch("sum.patch"), scratch("sum.score"), "", "", piece, error)) << error;
    // Bits 0, 3 and 4 are set, one for each channel the score plays: 1 + 8 + 16 = 0x19.
    EXPECT_EQ(piece.playing, 0x0019);
    SpanPlan plan;
    // A start other than zero checks that the stems and the master are cut from the same frames.
    plan.begin = 1000;
    plan.end = 4 * kSampleRate;
    // The first field is empty, so only the stems folder is written, and the master then appears
    // inside it as master.wav.
    ASSERT_TRUE(tool::renderToFiles(piece, plan, {"", scratch("stems"), false}, error)) << error;

    std::vector<std::string> names;
    // Directory order is unspecified, hence the sort before comparing.
    for (const auto& entry : fs::directory_iterator(scratch("stems"))) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Channel 5 plays nothing, so it has no stem.
    EXPECT_EQ(names, (std::vector<std::string>{"ch00-lead.wav", "ch03.wav", "ch04-bass.wav", "master.wav"}));

    const Audio master = readAudio(scratch("stems/master.wav"));
    EXPECT_EQ(master.channels, 2);
    EXPECT_EQ(master.rate, 44100);
    EXPECT_EQ(master.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Two samples per frame: begin 1000 and end 4 * kSampleRate give 2 * (4 * kSampleRate - 1000)
    // samples.
    ASSERT_EQ(master.samples.size(), 2u * (plan.end - plan.begin));
    // The sum is kept in double so the check measures the stems' float rounding, not rounding in
    // this loop.
    std::vector<double> sum(master.samples.size(), 0.0);
    for (const char* stem : {"ch00-lead.wav", "ch03.wav", "ch04-bass.wav"}) {
        const Audio a = readAudio(scratch(std::string("stems/") + stem));
        ASSERT_EQ(a.samples.size(), sum.size()) << stem;
        double energy = 0;
        for (size_t i = 0; i < sum.size(); ++i) {
            sum[i] += a.samples[i];
            energy += a.samples[i] * a.samples[i];
        }
        // The energy floor stops a silent stem from passing the sum check by contributing nothing.
        EXPECT_GT(energy, 1.0) << stem << " is silent";
    }
    double worst = 0;
    for (size_t i = 0; i < sum.size(); ++i) worst = std::max(worst, std::fabs(sum[i] - master.samples[i]));
    EXPECT_LT(worst, 1e-6);  // three float additions of values below 1
}

// Holds the tool's exit code, or -1 when it did not exit normally, and everything it printed to
// stderr.
struct Outcome {
    int status;
    std::string err;
};

// The tool with its stderr; stdout is dropped.
Outcome run(const Scratch& scratch, const std::string& arguments) {
    // Every call overwrites the same stderr file, so err holds only this call's output.
    const std::string errPath = scratch("stderr.txt");
    // std::system returns a wait status, decoded with WIFEXITED and WEXITSTATUS; a death by signal
    // becomes -1.
    const int raw = std::system((kTool + " " + arguments + " > /dev/null 2> " + errPath).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(errPath)};
}

TEST(Stems, AFailedWriteIsReportedAndLeavesNothing) {
    if (!fs::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    Scratch scratch;
    write(scratch("sum.patch"), test::kSumOfGatesPatch);
    write(scratch("sum.score"), kSumScore);
    // The stems are written on a thread of their own; a file size limit
    // (a full disk's cousin) makes their writes fail part-way through, and
    // the failure must still reach the command's one line and exit status.
    const std::string command = "sh -c \"trap '' XFSZ; ulimit -f 2048; exec " + kTool + " render --patch " + scratch("sum.patch") +
                                " --song " + scratch("sum.score") + " --to 20 -o " + scratch("mix.wav") + " --stems " +
                                scratch("stems") + "\" 2> " + scratch("stderr.txt");
    // trap '' XFSZ makes the shell ignore the signal, and exec keeps that ignored disposition. A
    // write past the ulimit then fails with EFBIG instead of killing the tool, and exec makes the
    // status the tool's own.
    const int status = std::system(command.c_str());
    const Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(scratch("stderr.txt"))};
    // The test needs exit status 1 exactly, a single line naming a path under stems/, and the
    // EFBIG text, so the thread's failure must carry its errno into the one report.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("velmora-tool: cannot write " + scratch("stems/"))) << r.err;
    EXPECT_NE(r.err.find(std::strerror(EFBIG)), std::string::npos) << r.err;
    // Nothing partial may remain: mix.wav never appears and the stems folder is left empty.
    EXPECT_FALSE(fs::exists(scratch("mix.wav")));
    EXPECT_TRUE(fs::is_empty(scratch("stems")));
}

class RenderCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (!fs::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
        // The builtin command writes the piece's binary files under piece/; the tests below use
        // samples.bin, patch.bin and song.bin from there.
        ASSERT_EQ(run(scratch_, "builtin " + scratch_("piece")).status, 0);
        // The piece is given by its patch and score sources from the data folder, with samples
        // from the builtin output.
        piece_ = "--patch " + kData + "/piece.patch --song " + kData + "/piece.score --samples " + scratch_("piece/samples.bin");
    }
    // The data chunk of a 16-bit WAV (after its 44-byte header).
    std::string samplesOf(const std::string& name) { return slurp(scratch_(name)).substr(44); }

    Scratch scratch_;
    std::string piece_;
};

TEST_F(RenderCommand, SoloOfEveryChannelIsTheFullRender) {
    // The bar position is quoted so the shell passes 'bar 17' as one argument.
    ASSERT_EQ(run(scratch_, "render " + piece_ + " --to 'bar 17' -o " + scratch_("full.wav")).status, 0);
    // Soloing all sixteen channels, 0 to 15, leaves nothing out, so the file must match the full
    // render byte for byte. Here --seconds stands in for --to.
    const Outcome solo = run(scratch_, "render " + piece_ + " --seconds 'bar 17' --solo 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15 -o " +
                                           scratch_("solo.wav"));
    ASSERT_EQ(solo.status, 0) << solo.err;
    EXPECT_EQ(slurp(scratch_("full.wav")), slurp(scratch_("solo.wav")));
    // And a mute changes it (the same request with the kick muted).
    ASSERT_EQ(run(scratch_, "render " + piece_ + " --to 'bar 17' --mute kick -o " + scratch_("mute.wav")).status, 0);
    // Muting one channel by name must change the file, which shows the channel options are not
    // simply ignored.
    EXPECT_NE(slurp(scratch_("full.wav")), slurp(scratch_("mute.wav")));
}

TEST_F(RenderCommand, RangesInSecondsAndBarsAreSpansOfTheFullRender) {
    ASSERT_EQ(run(scratch_, "render " + piece_ + " --to 20 -o " + scratch_("full.wav")).status, 0);
    const std::string full = samplesOf("full.wav");
    // Four bytes per frame of 16-bit stereo, for 20 seconds at 44,100 frames a second.
    ASSERT_EQ(full.size(), 4u * 20 * 44100);
    // 3.5 s is frame 154,350; bar 9.1 is beat 37, 37 x 20,671.875 frames.
    const struct {
        const char* from;
        const char* to;
        size_t first, last;
    } cases[] = {{"3.5", "'bar 9.1'", 154350, 764859}, {"'bar 2'", "0:19.25", 165375, 848925}, {"0", ".5", 0, 22050}};
    for (const auto& c : cases) {
        const Outcome r =
            run(scratch_, "render " + piece_ + " --from " + c.from + " --to " + c.to + " -o " + scratch_("range.wav"));
        ASSERT_EQ(r.status, 0) << r.err;
        // Frames become byte offsets at four bytes each; the bool check keeps a failure from
        // printing both buffers.
        EXPECT_TRUE(samplesOf("range.wav") == full.substr(4 * c.first, 4 * (c.last - c.first))) << c.from << " " << c.to;
    }
}

TEST_F(RenderCommand, StemsOfASoloAreTheFullRendersStems) {
    // A stems-only render of seconds 30 to 34 gives the per-channel reference files.
    ASSERT_EQ(run(scratch_, "render " + piece_ + " --from 30 --to 34 --stems " + scratch_("all")).status, 0);
    const Outcome r = run(scratch_, "render " + piece_ + " --from 30 --to 34 --solo bass --stems " + scratch_("bass"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_("bass"))) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // A solo writes stems only for the soloed channels, plus the master.
    EXPECT_EQ(names, (std::vector<std::string>{"ch04-bass.wav", "master.wav"}));
    // The bass stem does not depend on which other channels play.
    EXPECT_EQ(slurp(scratch_("all/ch04-bass.wav")), slurp(scratch_("bass/ch04-bass.wav")));
    EXPECT_TRUE(fs::exists(scratch_("all/ch00-kick.wav")));
    // The full master holds the kick and the other channels as well, so it differs from the
    // bass-only master.
    EXPECT_NE(slurp(scratch_("all/master.wav")), slurp(scratch_("bass/master.wav")));
}

TEST_F(RenderCommand, BadRequestsGetOneMessageAndWriteNothing) {
    // This score compiles but is not the builtin song's score, which is what the last case needs.
    write(scratch_("plain.score"), "tempo 128\nchannel 0\n  c4 1\nend\n");
    // An empty regular file, so no stems folder can be created beneath it.
    write(scratch_("a-file"), "");
    const std::string out = scratch_("out.wav"), stems = scratch_("stems");
    const std::string song = scratch_("piece/song.bin");
    // A binary patch and song with no score, so section names cannot be resolved.
    const std::string binary = "--patch " + scratch_("piece/patch.bin") + " --song " + song;
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {piece_ + " --from nowhere -o " + out, "--from: the score has no section named 'nowhere'"},
        {binary + " --to verse -o " + out, "--to: 'verse' is a section name, and sections are known only from the score"},
        {piece_ + " --to 5:15.5 -o " + out, "--to: '5:15.5' lies past the end of the piece (5:15.000)"},
        {piece_ + " --from 'bar 900' -o " + out, "--from: 'bar 900' lies past the end"},
        {piece_ + " --from 10 --to 'bar 4' -o " + out, "--from 10 (0:10.000) is not before --to bar 4 (0:07.500)"},
        {piece_ + " --seconds 0 -o " + out, "is not before --seconds 0"},
        {piece_ + " --solo 3,16 -o " + out, "--solo: channel 16 is above 15"},
        {piece_ + " --mute tuba -o " + out, "--mute: 'tuba' is not a channel"},
        {piece_ + " --to 1 --stems " + scratch_("a-file") + "/stems", "cannot make the stems folder"},
        {piece_ + " --to 1 -o " + scratch_("missing/out.wav") + " --stems " + stems, "cannot write"},
        {piece_ + " --to 1 --seconds 1 -o " + out, "--seconds is another name for --to"},
        {piece_ + " --to 1", "render needs -o FILE, --stems DIR or both"},
        {binary + " --score " + scratch_("plain.score") + " -o " + out, "does not compile to the song"},
    };
    // Bar 4 is beat 16, and 16 x 20,671.875 = 330,750 frames, which is 7.5 s and so before --from
    // 10. The piece ends at 5:15.000, so 5:15.5 lies past it.
    for (const auto& c : cases) {
        const Outcome r = run(scratch_, "render " + c.arguments);
        EXPECT_NE(r.status, 0) << c.arguments;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("velmora-tool: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n got: " << r.err;
        // out is shared by all cases, so each case must leave it absent; the stems folder may
        // exist only if it is empty.
        EXPECT_FALSE(fs::exists(out)) << c.arguments;
        EXPECT_FALSE(fs::exists(stems) && !fs::is_empty(stems)) << c.arguments;
    }
}

TEST_F(RenderCommand, SongDumpListsTheSections) {
    // Four beats a bar: bar 8.2 is beat 34.
    write(scratch_("marked.score"), "tempo 96\nsection intro at bar 0\nsection drop at bar 8.2\nchannel 0\n  c4 1\nend\n");
    // song build writes the binary song that the later dumps read.
    ASSERT_EQ(run(scratch_, "song build " + scratch_("marked.score") + " -o " + scratch_("marked.bin")).status, 0);
    for (const std::string& arguments :
         {scratch_("marked.score"), scratch_("marked.bin") + " --score " + scratch_("marked.score")}) {
        // The score alone and the binary with its score must both list both sections. Intro lasts
        // until drop, and drop lasts until the 315-second end: 315 - 21.25 = 293.75 s, or
        // 4:53.750.
        const int status = std::system((kTool + " song dump " + arguments + " > " + scratch_("dump.txt")).c_str());
        ASSERT_EQ(status, 0) << arguments;
        const std::string dump = slurp(scratch_("dump.txt"));
        // Bar 8.2 at 96 bpm is beat 34: 21.25 s, frame 937,125.
        EXPECT_NE(dump.find("sections (2):\n  intro            bar    0.0  0:00.000  frame         0  lasts 0:21.250\n"
                            "  drop             bar    8.2  0:21.250  frame    937125  lasts 4:53.750\n"),
                  std::string::npos)
            << dump;
    }
    // The binary alone carries no section names, so its dump reports them as unknown.
    const int status = std::system((kTool + " song dump " + scratch_("marked.bin") + " > " + scratch_("dump.txt")).c_str());
    ASSERT_EQ(status, 0);
    EXPECT_NE(slurp(scratch_("dump.txt")).find("sections: unknown (they live in the score"), std::string::npos);
}

}  // namespace
}  // namespace velmora
