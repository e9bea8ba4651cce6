// The player heard through a real sound server. A private PulseAudio server
// with one null sink (44,100 Hz, 16-bit stereo, no rewinds) runs for the
// test; while the player plays, the sink's monitor is recorded, and the
// recording, aligned with the offline render by cross-correlation, must equal
// the render bit for bit from the piece's first frame on. The path has no
// conversion anywhere: the player's stream, the sink and the recording all
// have the same format, and one stream at full volume is copied unchanged.
//
// Linux: build/velmora through SDL's PulseAudio driver. Windows: velmora.exe
// under Wine, through Wine's PulseAudio driver behind the wave-output device;
// scripts/windows-check.sh runs that case, naming the program in
// VELMORA_WINE_PLAYER (the Wine prefix comes from its environment).
#include <gtest/gtest.h>

#include <fftw3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "spawn.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr double kFrameRate = 44100.0;
constexpr double kBytesPerSecond = 4 * kFrameRate;
// How long the player runs, from its start: the five-second head start, then
// about fifteen seconds of the piece. Under Wine a few seconds more, for its
// own start-up.
constexpr double kPlaySecondsNative = 20.0;
constexpr double kPlaySecondsWine = 24.0;
// The part of the render that is searched for in the recording. The opening
// is quiet but not silent, and three seconds of it stand out clearly against
// every other placement: a normalised correlation of 1 at the true one, under
// 0.8 more than a hundred frames away from it.
constexpr size_t kWindowFrames = 3 * 44100;
// The client's buffer in the server. A loaded machine can hold up the
// player's audio thread for a few hundred milliseconds; the stream then runs
// dry and the sink plays silence in its place. A second of buffer rides that
// out; it delays nothing, since the player fills it at once.
constexpr const char* kClientLatencyMillis = "1000";
// The head start is a wait: the first sound can come no sooner. Wine adds
// its own start-up (a few seconds on a busy machine).
constexpr double kFirstSoundEarliest = 4.5;
constexpr double kFirstSoundLatestNative = 10.0;
constexpr double kFirstSoundLatestWine = 18.0;

// Where the render's first frames lie in a recording.
struct Alignment {
    size_t lagFrames = 0;      // recording frame of the render's frame 0
    double correlation = 0.0;  // normalised: 1 for an exact copy
};

// The lag with the highest normalised cross-correlation between the mono
// mixes of the recording and of the render's first windowFrames frames.
// Alignment by a level threshold would misplace a piece that opens quietly;
// the normalisation keeps loud stretches of the recording from winning over
// the true placement.
Alignment alignByCrossCorrelation(const Samples& recording, const Samples& render, size_t windowFrames) {
    const size_t frames = recording.size() / 2;
    size_t size = 1;
    while (size < frames + windowFrames) size <<= 1;
    auto* a = fftw_alloc_real(size);
    auto* b = fftw_alloc_real(size);
    auto* spectrumA = fftw_alloc_complex(size / 2 + 1);
    auto* spectrumB = fftw_alloc_complex(size / 2 + 1);
    fftw_plan forwardA = fftw_plan_dft_r2c_1d(static_cast<int>(size), a, spectrumA, FFTW_ESTIMATE);
    fftw_plan forwardB = fftw_plan_dft_r2c_1d(static_cast<int>(size), b, spectrumB, FFTW_ESTIMATE);
    fftw_plan inverse = fftw_plan_dft_c2r_1d(static_cast<int>(size), spectrumA, a, FFTW_ESTIMATE);

    // Prefix sums of the recording's energy, exact in double for 16-bit
    // samples over minutes.
    std::vector<double> energy(frames + 1, 0.0);
    for (size_t i = 0; i < size; ++i) {
        a[i] = i < frames ? double(recording[2 * i]) + recording[2 * i + 1] : 0.0;
        b[i] = i < windowFrames ? double(render[2 * i]) + render[2 * i + 1] : 0.0;
        if (i < frames) energy[i + 1] = energy[i] + a[i] * a[i];
    }
    double windowEnergy = 0.0;
    for (size_t i = 0; i < windowFrames; ++i) windowEnergy += b[i] * b[i];
    fftw_execute(forwardA);
    fftw_execute(forwardB);
    for (size_t k = 0; k < size / 2 + 1; ++k) {
        const double re = spectrumA[k][0] * spectrumB[k][0] + spectrumA[k][1] * spectrumB[k][1];
        const double im = spectrumA[k][1] * spectrumB[k][0] - spectrumA[k][0] * spectrumB[k][1];
        spectrumA[k][0] = re;
        spectrumA[k][1] = im;
    }
    fftw_execute(inverse);  // a[lag] = size * sum of recording[lag + i] * render[i]

    Alignment best;
    for (size_t lag = 0; lag + windowFrames <= frames; ++lag) {
        const double recordedEnergy = energy[lag + windowFrames] - energy[lag];
        if (recordedEnergy <= 0.0) continue;
        const double correlation = a[lag] / double(size) / std::sqrt(recordedEnergy * windowEnergy);
        if (correlation > best.correlation) best = {lag, correlation};
    }
    fftw_destroy_plan(forwardA);
    fftw_destroy_plan(forwardB);
    fftw_destroy_plan(inverse);
    fftw_free(a);
    fftw_free(b);
    fftw_free(spectrumA);
    fftw_free(spectrumB);
    return best;
}

// Where the recording first departs from the render, at the given frame
// (counted from the render's start), and what follows: silence in the
// stream's place and then the render again from that very frame means the
// stream ran dry (the player or the server was held up) and nothing was
// changed or lost.
struct Departure {
    std::string text;
    bool ranDry = false;
};

Departure describeDeparture(const Samples& recording, const Samples& render, size_t lag, size_t frame) {
    const size_t recorded = recording.size() / 2;
    auto zero = [&](size_t f) { return recording[2 * f] == 0 && recording[2 * f + 1] == 0; };
    size_t at = lag + frame;
    while (at < recorded && zero(at)) ++at;
    char text[256];
    std::snprintf(text, sizeof text, "at %.3f s of the piece (frame %zu): recorded %d %d, rendered %d %d; ",
                  frame / kFrameRate, frame, recording[2 * (lag + frame)], recording[2 * (lag + frame) + 1],
                  render[2 * frame], render[2 * frame + 1]);
    Departure out{text};
    constexpr size_t kProbe = 64;
    if (at + kProbe > recorded) {
        out.text += "silence to the end of the recording";
        return out;
    }
    const size_t from = frame > 44100 ? frame - 44100 : 0;
    for (size_t f = from; f + kProbe <= render.size() / 2 && f < frame + 5 * 44100; ++f) {
        if (std::equal(recording.begin() + 2 * at, recording.begin() + 2 * (at + kProbe), render.begin() + 2 * f)) {
            std::snprintf(text, sizeof text, "%zu frames of silence, then the render's frame %zu", at - (lag + frame),
                          f);
            out.text += text;
            out.ranDry = f == frame;
            if (out.ranDry) out.text += ": the stream ran dry and resumed where it stopped";
            return out;
        }
    }
    out.text += "the recording does not resume the render nearby";
    return out;
}

// A PulseAudio server of the test's own: user mode (also when run as root),
// no configuration but its script, one null sink that never rewinds what it
// has already passed to its monitor, a socket in the test's folder.
class SoundServer {
public:
    bool start(const std::string& dir) {
        socket_ = dir + "/pulse-native";
        const std::string script = dir + "/server.pa";
        std::ofstream(script) << "load-module module-null-sink sink_name=record rate=44100 format=s16le channels=2 "
                                 "norewinds=1\n"
                                 "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                                 "set-default-sink record\n";
        Environment env;
        env.set = {{"HOME", dir}, {"XDG_RUNTIME_DIR", dir}};
        env.unset = {"PULSE_SERVER", "DISPLAY"};
        log_ = dir + "/pulseaudio.log";
        pid_ = spawn({"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                      "--disable-shm=yes", "--log-target=stderr"},
                     env, log_);
        const auto start = Clock::now();
        while (secondsSince(start) < 15) {
            if (waitExit(pid_, 0)) {
                pid_ = -1;
                return false;
            }
            if (std::system(("pactl --server=" + address() + " info >/dev/null 2>&1").c_str()) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ~SoundServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!waitExit(pid_, 5)) killAndReap(pid_);
    }
    std::string address() const { return "unix:" + socket_; }
    const std::string& log() const { return log_; }

    // The playback streams as the server lists them: index, sink, client,
    // driver and sample format.
    std::string streams() const {
        std::string out;
        if (FILE* f = popen(("pactl --server=" + address() + " list short sink-inputs 2>&1").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) out += line;
            pclose(f);
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    std::string socket_, log_;
};

class RecordedPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        if (VELMORA_SANITIZED_BUILD)
            GTEST_SKIP() << "real-time playback through a sound server is checked in the Release build";
        for (const char* program : {"pulseaudio", "parec", "pactl"})
            if (!onPath(program))
                GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs pulseaudio and "
                                           "pulseaudio-utils)";
        char pattern[] = "/tmp/velmora-recorded-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        killAndReap(recorder_);
        killAndReap(player_);
        if (dir_.empty()) return;
        if (HasFailure()) std::printf("kept %s for inspection\n", dir_.c_str());
        else fs::remove_all(dir_);
    }

    // `velmora --wav` of the built-in piece: what playback must deliver.
    Samples render() {
        const pid_t pid = spawn({VELMORA_PLAYER_PATH, "--wav", dir_ + "/render.wav"}, {}, dir_ + "/render.log");
        const auto status = waitExit(pid, 300);
        if (!status) killAndReap(pid);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readText(dir_ + "/render.log");
        return readWavData(dir_ + "/render.wav");
    }

    // What one run of the player left in the sink, aligned with the render.
    struct Heard {
        Samples recording;
        Alignment alignment;
        size_t frames = 0;  // recorded from the render's frame 0 on
        size_t equal = 0;   // of those, equal to the render before the first difference
        double firstSoundSeconds = 0.0;
        std::string streams, playerLog;
    };

    // Plays with the given program and environment for playSeconds while the
    // sink's monitor is recorded.
    void play(const std::vector<std::string>& player, Environment env, double playSeconds, const Samples& rendered,
              Heard& heard) {
        SoundServer server;
        ASSERT_TRUE(server.start(dir_)) << "the sound server did not start: " << readText(server.log());

        // The recording's time origin: the moment its first sample passed
        // the sink, estimated from the bytes on hand once some have arrived.
        const std::string recordingPath = dir_ + "/recording.raw";
        fs::remove(recordingPath);  // an earlier run's, which would pass for the start of this one
        recorder_ = spawn({"parec", "--server=" + server.address(), "--device=record.monitor", "--raw",
                           "--format=s16le", "--rate=44100", "--channels=2", "--latency-msec=20", recordingPath},
                          {}, dir_ + "/parec.log");
        const auto recorderStart = Clock::now();
        while (fileSize(recordingPath) == 0 && secondsSince(recorderStart) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const off_t bytesOnHand = fileSize(recordingPath);
        ASSERT_GT(bytesOnHand, 0) << "nothing recorded from the sink: " << readText(dir_ + "/parec.log");
        const auto recordingOrigin =
            Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                               double(bytesOnHand) / kBytesPerSecond));

        env.set.emplace_back("PULSE_SERVER", server.address());
        env.set.emplace_back("PULSE_LATENCY_MSEC", kClientLatencyMillis);
        const std::string playerLog = dir_ + "/player.log";
        const auto playerStart = Clock::now();
        player_ = spawn(player, env, playerLog);
        while (secondsSince(playerStart) < playSeconds) {
            ASSERT_FALSE(waitExit(player_, 0).has_value()) << "the player ended by itself: " << readText(playerLog);
            if (heard.streams.empty() && secondsSince(playerStart) > 12) heard.streams = server.streams();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The recorder stops first, so everything recorded was played.
        kill(recorder_, SIGTERM);
        ASSERT_TRUE(waitExit(recorder_, 5).has_value());
        recorder_ = -1;
        killAndReap(player_);
        player_ = -1;
        heard.playerLog = readText(playerLog);

        heard.recording = readRaw(recordingPath);
        heard.recording.resize(heard.recording.size() & ~size_t{1});
        ASSERT_GE(heard.recording.size() / 2, kWindowFrames) << "the recording is too short";
        heard.alignment = alignByCrossCorrelation(heard.recording, rendered, kWindowFrames);
        const size_t lag = heard.alignment.lagFrames;
        heard.frames = std::min(heard.recording.size() / 2 - lag, rendered.size() / 2);
        const int16_t* recorded = heard.recording.data() + 2 * lag;
        while (heard.equal < heard.frames && recorded[2 * heard.equal] == rendered[2 * heard.equal] &&
               recorded[2 * heard.equal + 1] == rendered[2 * heard.equal + 1])
            ++heard.equal;
        heard.firstSoundSeconds =
            std::chrono::duration<double>(recordingOrigin - playerStart).count() + double(lag) / kFrameRate;
        std::printf("first sound %.3f s after the start; %zu frames (%.3f s) recorded from there, %zu equal to the "
                    "render; peak normalised correlation %.9f at recording frame %zu\nstreams: %s",
                    heard.firstSoundSeconds, heard.frames, double(heard.frames) / kFrameRate, heard.equal,
                    heard.alignment.correlation, lag, heard.streams.c_str());
    }

    // Plays and requires the recording to be the render, bit for bit, from
    // the piece's first frame on. A run in which the stream ran dry (on a
    // busy machine) is played once more: what a run dry shows is the
    // machine's load, and a fault in the samples shows in every run.
    void recordAndCompare(const std::vector<std::string>& player, const Environment& env, double playSeconds,
                          double firstSoundLatest) {
        const Samples rendered = render();
        ASSERT_GE(rendered.size() / 2, kWindowFrames);
        Heard heard;
        ASSERT_NO_FATAL_FAILURE(play(player, env, playSeconds, rendered, heard));
        Departure departure;
        if (heard.equal < heard.frames) {
            departure = describeDeparture(heard.recording, rendered, heard.alignment.lagFrames, heard.equal);
            if (departure.ranDry) {
                std::printf("the recording departs from the render %s; playing once more\n", departure.text.c_str());
                heard = {};
                ASSERT_NO_FATAL_FAILURE(play(player, env, playSeconds, rendered, heard));
                if (heard.equal < heard.frames)
                    departure = describeDeparture(heard.recording, rendered, heard.alignment.lagFrames, heard.equal);
            }
        }
        const auto& recording = heard.recording;
        EXPECT_TRUE(std::all_of(recording.begin(), recording.begin() + 2 * heard.alignment.lagFrames,
                                [](int16_t s) { return s == 0; }))
            << "the sink received something other than silence before the piece";
        EXPECT_GE(heard.frames, kWindowFrames) << "less of the piece was recorded than the correlation window";
        EXPECT_EQ(heard.equal, heard.frames)
            << "the recording departs from the render " << departure.text << "\nplayer: " << heard.playerLog;
        EXPECT_GE(heard.firstSoundSeconds, kFirstSoundEarliest);
        EXPECT_LE(heard.firstSoundSeconds, firstSoundLatest);
    }

    std::string dir_;
    pid_t recorder_ = -1, player_ = -1;
};

// Without a display: the window is no part of what is heard.
TEST_F(RecordedPlayback, LinuxPlayerThroughPulseAudioIsTheRenderBitForBit) {
    Environment env;
    env.set = {{"SDL_AUDIODRIVER", "pulseaudio"}};
    env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    recordAndCompare({VELMORA_PLAYER_PATH}, env, kPlaySecondsNative, kFirstSoundLatestNative);
}

// The wave-output device's one queued buffer, played by Wine. On the display
// the script provides, if any: without one, Wine spends seconds on the
// failed window before the start-up begins.
TEST_F(RecordedPlayback, WindowsPlayerUnderWineThroughPulseAudioIsTheRenderBitForBit) {
    const char* program = std::getenv("VELMORA_WINE_PLAYER");
    if (program == nullptr || *program == '\0')
        GTEST_SKIP() << "run by scripts/windows-check.sh, which sets VELMORA_WINE_PLAYER to velmora.exe";
    ASSERT_TRUE(onPath("wine"));
    recordAndCompare({"wine", program}, {}, kPlaySecondsWine, kFirstSoundLatestWine);
}

}  // namespace
}  // namespace velmora
