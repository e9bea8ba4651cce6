// Real-time playback: the window, the start-up, the render thread with its
// five-second head start, the audio device reading the buffer as it fills,
// and the main loop that watches for Escape.
#include "player/playback.h"

#include <cstdio>
#include <cstdlib>

#include "platform/player_platform.h"
#include "player/progressive_reader.h"
#include "player/render.h"

namespace velmora {

namespace {

constexpr platform::WindowSpec kWindow{"velmora by mulk / tarnquist", 0, 0, 640, 128};
// The render thread's lead over the device; the device starts by the clock,
// not by the renderer's progress.
constexpr uint32_t kHeadStartMillis = 5000;
// The main loop never waits for messages, but it rests this long between two
// polls instead of keeping a core busy for the whole piece. Well under the
// time a person notices between Escape and silence.
constexpr uint32_t kPollMillis = 4;

// The whole piece, zero-filled: frames never rendered play as silence.
int16_t gOutputBuffer[2 * static_cast<size_t>(kOutputFrames)];

void readForDevice(void* context, int16_t* samples, uint32_t frames) {
    static_cast<ProgressiveReader*>(context)->read(samples, frames);
}

struct RenderJob {
    Player* player;
    RenderProgress* progress;
};

void renderThreadEntry(void* context) {
    const RenderJob* job = static_cast<RenderJob*>(context);
    renderThreadMain(*job->player, gOutputBuffer, job->progress);
}

#ifdef VELMORA_TEST_SEAMS
// The test build only (velmora-test-player): VELMORA_TEST_SLOW_RENDER_US=n
// makes the render thread sleep n microseconds after every block, so a test
// can watch playback overtake a renderer slower than real time.
uint32_t renderSlowdownMicros() {
    const char* value = std::getenv("VELMORA_TEST_SLOW_RENDER_US");
    return value == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}
#else
constexpr uint32_t renderSlowdownMicros() { return 0; }
#endif

}  // namespace

int playPiece(const PieceData& piece) {
    platform::initPlatform();
    std::string error;
    if (!platform::openWindow(kWindow, error))
        std::fprintf(stderr, "velmora: no display (%s): playing without a window; press Escape here to stop\n",
                     error.c_str());

    // Created once and alive until the process ends, like everything the
    // render thread touches.
    auto* player = new Player;
    if (!startPlayer(*player, piece, error)) {
        std::fprintf(stderr, "velmora: %s\n", error.c_str());
        platform::exitProcess(1);
    }
    auto* progress = new RenderProgress;
    progress->slowdownMicrosPerBlock = renderSlowdownMicros();
    if (!platform::startThread(renderThreadEntry, new RenderJob{player, progress}, error)) {
        // The buffer stays silent; the piece still runs its course until Escape.
        std::fprintf(stderr, "velmora: cannot start the render thread (%s)\n", error.c_str());
    }

    platform::sleepMillis(kHeadStartMillis);
    auto* reader = new ProgressiveReader(gOutputBuffer, kOutputFrames, *progress);
    if (!platform::openAudio(kSampleRate, {gOutputBuffer, kOutputFrames, readForDevice, reader}, error))
        std::fprintf(stderr, "velmora: no audio device (%s): running silently; 'velmora --wav FILE' renders the piece to a file\n",
                     error.c_str());

    while (!platform::escapePressed()) {
        platform::pumpMessages();
        platform::sleepMillis(kPollMillis);
    }
    platform::exitProcess(0);
}

}  // namespace velmora
