// The player's operating-system layer on Windows: a "STATIC" window with a
// caption, a message pump that never blocks, Escape polled system-wide, the
// render thread, and the wave-output device playing the whole output buffer.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>

#include "platform/player_platform.h"

namespace velmora::platform {

namespace {

// The device and its one buffer header live until the process ends: the
// header is never unprepared and the device never closed.
HWAVEOUT gWaveOut = nullptr;
WAVEHDR gWaveHeader;

std::string lastErrorText() {
    char text[256] = {};
    const DWORD code = GetLastError();
    // Some failures set no error code (Wine's window creation without a
    // display); the system's text for 0 would call it a success.
    if (code == 0) return "the system gave no reason";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                   sizeof text, nullptr);
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

std::string waveErrorText(MMRESULT result) {
    char text[MAXERRORLENGTH] = {};
    if (waveOutGetErrorTextA(result, text, sizeof text) != MMSYSERR_NOERROR || text[0] == '\0')
        return "wave-output error " + std::to_string(result);
    return text;
}

struct ThreadStart {
    ThreadEntry entry;
    void* context;
};

DWORD WINAPI threadTrampoline(LPVOID parameter) {
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    start.entry(start.context);
    return 0;
}

}  // namespace

// Ctrl+C in a console already ends the process; there is no terminal mode to
// restore.
void initPlatform() {}

bool openWindow(const WindowSpec& spec, std::string& error) {
    // The predefined static control: the system's own class and window
    // procedure, nothing registered by us.
    const HWND window = CreateWindowExA(0, "STATIC", spec.caption, WS_POPUP | WS_VISIBLE | WS_CAPTION, spec.x,
                                        spec.y, spec.width, spec.height, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        error = lastErrorText();
        return false;
    }
    return true;
}

void pumpMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// Down now, or pressed since the previous query: either bit ends the piece.
bool escapePressed() { return GetAsyncKeyState(VK_ESCAPE) != 0; }

bool startThread(ThreadEntry entry, void* context, std::string& error) {
    // The handle is never waited on or closed; the thread ends on its own or
    // with the process.
    auto* start = new ThreadStart{entry, context};
    if (CreateThread(nullptr, 0, threadTrampoline, start, 0, nullptr) == nullptr) {
        error = lastErrorText();
        delete start;
        return false;
    }
    return true;
}

// The device reads the output buffer itself, progressively, while the render
// thread is still writing further on: the whole piece goes out as one queued
// buffer, and the reader (for devices that pull) is not needed here.
bool openAudio(uint32_t sampleRate, const AudioSource& source, std::string& error) {
    constexpr WORD kChannels = 2;
    constexpr WORD kBytesPerFrame = 4;  // 16-bit stereo
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = kChannels;
    format.nSamplesPerSec = sampleRate;
    format.nAvgBytesPerSec = sampleRate * kBytesPerFrame;
    format.nBlockAlign = kBytesPerFrame;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    MMRESULT result = waveOutOpen(&gWaveOut, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL);
    if (result != MMSYSERR_NOERROR) {
        error = "waveOutOpen: " + waveErrorText(result);
        return false;
    }
    gWaveHeader = WAVEHDR{};
    gWaveHeader.lpData = reinterpret_cast<LPSTR>(const_cast<int16_t*>(source.buffer));
    gWaveHeader.dwBufferLength = source.frames * kBytesPerFrame;
    result = waveOutPrepareHeader(gWaveOut, &gWaveHeader, sizeof gWaveHeader);
    if (result == MMSYSERR_NOERROR) result = waveOutWrite(gWaveOut, &gWaveHeader, sizeof gWaveHeader);
    if (result != MMSYSERR_NOERROR) {
        error = "waveOutWrite: " + waveErrorText(result);
        return false;
    }
    return true;
}

void sleepMillis(uint32_t milliseconds) { Sleep(milliseconds); }

void exitProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace velmora::platform
