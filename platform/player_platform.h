// What the real-time player needs from the operating system: a window, a
// message pump that never blocks, the Escape key, a thread, an audio device
// that plays the output buffer as it fills, a sleep and an immediate exit.
// One implementation per system lives in a subfolder (platform/sdl/ for
// Linux, platform/windows/ for Windows), chosen at build time.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

// Called once before anything else: Ctrl+C and termination requests end the
// process with status 128 + the signal's number, leaving the terminal as it
// was found.
void initPlatform();

struct WindowSpec {
    const char* caption;
    int x, y, width, height;
};

// Shows a captioned window. False with the system's reason when there is no
// display; the Escape key is then read from the controlling terminal instead.
bool openWindow(const WindowSpec& spec, std::string& error);

// Takes every pending window message and returns at once.
void pumpMessages();

// True when Escape is down now or has been pressed since the previous query:
// system-wide where the window system allows it, always in the window, and in
// the terminal when there is no window.
bool escapePressed();

// Fills `frames` stereo frames (interleaved signed 16-bit) for the device. It
// runs on the device's own thread and must not block.
using AudioReader = void (*)(void* context, int16_t* samples, uint32_t frames);

// The piece as a device may take it. A device that reads the buffer itself
// (Windows' wave output) is given the whole buffer at once and reads it
// unsynchronised, while the render thread still writes further on; a device
// that pulls (SDL) asks the reader, which hands out only rendered frames.
struct AudioSource {
    const int16_t* buffer;  // frames stereo frames, interleaved signed 16-bit
    uint32_t frames;
    AudioReader reader;
    void* context;
};

// Opens the default output for 16-bit stereo at sampleRate and starts
// playing the source at once. False with the system's reason on failure.
bool openAudio(uint32_t sampleRate, const AudioSource& source, std::string& error);

// Starts a thread running entry(context), never joined. False with the
// system's reason when it cannot be started.
using ThreadEntry = void (*)(void* context);
bool startThread(ThreadEntry entry, void* context, std::string& error);

void sleepMillis(uint32_t milliseconds);

// Ends the process at once with this status; nothing is stopped or released
// first, only the terminal's mode is restored.
[[noreturn]] void exitProcess(int status);

}  // namespace velmora::platform
