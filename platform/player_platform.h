// What the real-time player needs from the operating system: a window, a
// message pump that never blocks, the Escape key, an audio device that pulls
// frames as it plays, a sleep and an immediate exit. One implementation per
// system lives in a subfolder (platform/sdl/ for Linux).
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

// Opens the default output for 16-bit stereo at sampleRate and starts it
// pulling from reader at once. False with the system's reason on failure.
bool openAudio(uint32_t sampleRate, AudioReader reader, void* context, std::string& error);

void sleepMillis(uint32_t milliseconds);

// Ends the process at once with this status; nothing is stopped or released
// first, only the terminal's mode is restored.
[[noreturn]] void exitProcess(int status);

}  // namespace velmora::platform
