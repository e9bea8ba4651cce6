// `velmora-tool report` as a user runs it: a 16-bit WAV read at the right
// scale, valid JSON, and one clear line for bad input with nothing written.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/wav_file.h"

namespace {

namespace fs = std::filesystem;
const std::string kTool = std::string(VELMORA_BINARY_DIR) + "/velmora-tool";

class ReportCli : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-report-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A 16-bit WAV: a second of silence, then a 1 kHz sine at `dbfs` in every channel.
    std::string toneWav(const std::string& name, uint16_t channels, double dbfs) const {
        std::vector<int16_t> pcm;
        const double peak = std::pow(10.0, dbfs / 20.0) * 32768.0;
        for (int i = 0; i < 11 * 44100; ++i) {
            const double s = i < 44100 ? 0.0 : peak * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0);
            for (uint16_t c = 0; c < channels; ++c) pcm.push_back(static_cast<int16_t>(std::lround(s)));
        }
        std::string error;
        EXPECT_TRUE(velmora::writeWavFile(path(name), pcm.data(), static_cast<uint32_t>(pcm.size() / channels), channels,
                                          44100, error))
            << error;
        return path(name);
    }

    struct Outcome {
        int status;
        std::string out, err;
    };
    Outcome run(const std::string& arguments) const {
        // In a sanitizer build, fontconfig's own allocations (cairo's text)
        // are not the report's leaks.
        const std::string command = "LSAN_OPTIONS=suppressions=" + std::string(VELMORA_SOURCE_DIR) +
                                    "/tests/report/lsan.supp " + kTool + " " + arguments + " > " + path("stdout") +
                                    " 2> " + path("stderr");
        const int raw = std::system(command.c_str());
        auto slurp = [](const std::string& p) {
            std::stringstream text;
            text << std::ifstream(p).rdbuf();
            return text.str();
        };
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(path("stdout")), slurp(path("stderr"))};
    }

    fs::path dir_;
};

double jsonNumber(const std::string& json, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": (-?[0-9.e+-]+)"))) return NAN;
    return std::stod(match[1]);
}

TEST_F(ReportCli, MeasuresASixteenBitWavAtItsLevel) {
    if (!fs::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const std::string wav = toneWav("tone.wav", 2, -23);
    const Outcome json = run("report " + wav + " --json -o " + path("tone.json"));
    ASSERT_EQ(json.status, 0) << json.err;
    std::stringstream text;
    text << std::ifstream(path("tone.json")).rdbuf();
    EXPECT_NEAR(jsonNumber(text.str(), "integrated_lufs"), -23.0, 0.1);
    EXPECT_NEAR(jsonNumber(text.str(), "sample_peak_dbfs"), -23.0, 0.01);
    // The curve starts in silence, which JSON can only say as null.
    EXPECT_NE(text.str().find("null"), std::string::npos);
    if (std::system("python3 -c pass 2>/dev/null") == 0) {
        EXPECT_EQ(std::system(("python3 -m json.tool " + path("tone.json") + " > /dev/null").c_str()), 0);
    }

    // A score beside the WAV adds a row per section: at 120 bpm a bar is 2 s,
    // and the last section ends with the audio.
    std::ofstream(path("tone.score")) << "tempo 120\nsection lead_in at bar 0\nsection tone at bar 2.2\n";
    const Outcome table = run("report " + wav + " --score " + path("tone.score") + " --plots " + path("plots"));
    ASSERT_EQ(table.status, 0) << table.err;
    for (const char* row : {"\\nwhole +0:00\\.0 +0:11\\.0 +-23\\.[01] +-23\\.0 ", "\\nlead_in +0:00\\.0 +0:05\\.0 ",
                            "\\ntone +0:05\\.0 +0:11\\.0 +-23\\.0 +-23\\.0 "})
        EXPECT_TRUE(std::regex_search(table.out, std::regex(row))) << row << " in\n" << table.out;
    // The pictures are PNG files; the channel map only comes with --channels.
    for (const char* picture : {"loudness.png", "spectrogram.png"}) {
        char magic[8] = {};
        std::ifstream(path("plots/") + picture, std::ios::binary).read(magic, 8);
        EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << picture;
    }
    EXPECT_FALSE(fs::exists(path("plots/channels.png")));
}

// Two channels playing the same notes through one patch, the second at half
// the first's gain on the mix bus (6.02 dB quieter as heard, identical at its
// gate); it stops after bar 2, the first plays on past the last mark, by
// which time the second's release has ended.
constexpr const char* kTwoChannelPatch = R"(tempo 120
root = Mul(bus, 1.0)
bus = Mixer(gates, 0.25, 0.125, 0.25*14)
template beep {
  osc = Oscillator(saw, width=0.5)
  env = Envelope(attack=0.02, decay=0.3, sustain=0.5, hold=1, release=0.3, signal=osc)
  root = VoiceAmp(env, env)
}
channel 0 lead {
  zone 0..127 beep
}
channel 1 echo {
  zone 0..127 beep
}
)";
constexpr const char* kTwoChannelScore = R"(tempo 120
section both at bar 0
section tail at bar 2
section alone at bar 3
pattern beat
  c4 1/2
  g4 1/2
end
channel 0
  play beat x24
end
channel 1
  play beat x8
end
)";

TEST_F(ReportCli, ChannelsAreEachHeardAloneThroughTheMaster) {
    if (!fs::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    std::ofstream(path("two.patch")) << kTwoChannelPatch;
    std::ofstream(path("two.score")) << kTwoChannelScore;
    const std::string piece = "--patch " + path("two.patch") + " --song " + path("two.score") + " --channels";

    const Outcome json = run("report " + piece + " --json -o " + path("two.json") + " --plots " + path("plots"));
    ASSERT_EQ(json.status, 0) << json.err;
    std::stringstream stream;
    stream << std::ifstream(path("two.json")).rdbuf();
    const std::string text = stream.str();
    // A row per channel that plays notes: its loudness over the whole piece
    // and per section, and the notes it starts there.
    auto row = [&](const std::string& name) {
        std::smatch match;
        const std::string number = "(-?[0-9.e+-]+|null)";
        EXPECT_TRUE(std::regex_search(text, match,
                                      std::regex("\\{\"channel\": [0-9]+, \"name\": \"" + name + "\", \"whole_lufs\": " + number +
                                                 ", \"section_lufs\": \\[" + number + ", " + number + ", " + number +
                                                 "\\],\\s*\"whole_notes\": ([0-9]+), \"section_notes\": \\[([0-9, ]+)\\]\\}")))
            << name << " in\n" << text;
        std::vector<std::string> fields;
        for (size_t i = 1; i < match.size(); ++i) fields.push_back(match[i]);
        return fields;
    };
    const auto lead = row("lead"), echo = row("echo");
    ASSERT_EQ(lead.size(), 6u);
    ASSERT_EQ(echo.size(), 6u);
    EXPECT_EQ(lead[4] + " " + lead[5], "48 16, 8, 24");
    EXPECT_EQ(echo[4] + " " + echo[5], "16 16, 0, 0");
    // Where both play, the echo is heard 6.02 dB under the lead: it is
    // measured after the bus gains, not at its gate.
    EXPECT_NEAR(std::stod(lead[1]) - std::stod(echo[1]), 20 * std::log10(2.0), 0.05);
    // Where the lead plays alone it is the whole mix, and the echo is silent.
    EXPECT_NEAR(std::stod(lead[3]), jsonNumber(text.substr(text.find("\"name\": \"alone\"")), "integrated_lufs"),
                0.01);
    EXPECT_EQ(echo[3], "null");
    char magic[8] = {};
    std::ifstream(path("plots/channels.png"), std::ios::binary).read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n");

    // The table: the mix, then a row per channel; a figure in brackets where
    // the channel starts no note (the echo's release in "tail", its silence
    // in "alone").
    const Outcome table = run("report " + piece);
    ASSERT_EQ(table.status, 0) << table.err;
    const std::string f = " +(-[0-9]+\\.[0-9])";
    for (const std::string& line : {"\n   mix            " + f + f + f + f + "\n", "\n 0 lead           " + f + f + f + f + "\n",
                                    "\n 1 echo           " + f + f + " +\\((-[0-9]+\\.[0-9])\\) +\\(-inf\\)\n"})
        EXPECT_TRUE(std::regex_search(table.out, std::regex(line))) << line << " in\n" << table.out;
}

TEST_F(ReportCli, BadInputGivesOneLineAndWritesNothing) {
    if (!fs::exists(kTool)) GTEST_SKIP() << "velmora-tool is not built";
    const std::string stereo = toneWav("stereo.wav", 2, -23), mono = toneWav("mono.wav", 1, -23);
    const std::string junk = path("junk.bin"), out = path("out.txt");
    std::ofstream(junk) << "not a patch at all";
    const struct {
        std::string arguments, message;
    } cases[] = {
        {"", "give one input"},
        {stereo + " --sources " + path(""), "give one input"},
        {path("missing.wav"), path("missing.wav") + ": "},
        {mono, mono + ": the report measures stereo files; this one has 1 channel"},
        {"--patch " + junk, "needs both --patch and --song"},
        {"--patch " + junk + " --song " + junk, junk + ":1: "},  // read as patch text
        {stereo + " --samples " + junk, "--samples belongs with --patch and --song"},
        {stereo + " --score " + junk, junk + ":1: "},
        {"--sources " + path("") + " --score " + junk, "--sources has its own score"},
        {stereo + " --plots " + junk + "/plots", junk + "/plots: cannot write pictures here"},
        {stereo + " --channels", "--channels renders each channel alone, so it needs the piece"},
    };
    for (const auto& c : cases) {
        const Outcome r = run("report " + c.arguments + " -o " + out);
        EXPECT_NE(r.status, 0) << c.arguments;
        EXPECT_EQ(r.err.rfind("velmora-tool: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.arguments << "\n got: " << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.arguments;
    }
    const Outcome unwritable = run("report " + stereo + " -o " + path("no/such/folder/out.txt"));
    EXPECT_NE(unwritable.status, 0);
    EXPECT_NE(unwritable.err.find(path("no/such/folder/out.txt")), std::string::npos) << unwritable.err;
}

}  // namespace
