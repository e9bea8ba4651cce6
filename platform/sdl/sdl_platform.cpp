// The player's operating-system layer on Linux: SDL2 for the window, the
// events and the audio device; X11's keymap for Escape pressed anywhere on
// the display; the controlling terminal for Escape when there is no display.
#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/player_platform.h"
#include "platform/tool_platform.h"

#ifdef VELMORA_HAVE_X11
#include <X11/Xlib.h>
#include <X11/keysym.h>
#endif

namespace velmora::platform {

namespace {

// Grey like an empty static control.
constexpr uint8_t kWindowGrey = 0xF0;
// Frames per device callback: about 23 ms at 44,100 Hz.
constexpr uint16_t kDeviceFrames = 1024;

SDL_Window* gWindow = nullptr;
bool gEscapeSeen = false;  // an Escape key-down event taken by the pump

// The terminal while it is read for keys. Written before the signal
// handlers can need it; the handlers only read it.
int gTerminal = -1;
termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;

AudioReader gReader = nullptr;
SDL_AudioDeviceID gDevice = 0;
void* gReaderContext = nullptr;

#ifdef VELMORA_HAVE_X11
Display* gKeymapDisplay = nullptr;
KeyCode gEscapeKeyCode = 0;
#endif

void restoreTerminal() {
    if (gTerminalChanged != 0) tcsetattr(gTerminal, TCSANOW, &gSavedTerminal);
}

extern "C" void endOnSignal(int signalNumber) {
    restoreTerminal();
    _exit(128 + signalNumber);
}

void paintWindow() {
    SDL_Surface* surface = SDL_GetWindowSurface(gWindow);
    if (surface == nullptr) return;
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, kWindowGrey, kWindowGrey, kWindowGrey));
    SDL_UpdateWindowSurface(gWindow);
}

// A lone Escape byte; the Escape that starts a key's sequence (ESC [ A for
// an arrow key) arrives with the rest of the sequence in the same read.
bool terminalEscape() {
    char bytes[64];
    bool escape = false;
    size_t n;
    while ((n = readTerminalKeys(bytes, sizeof bytes)) > 0)
        for (size_t i = 0; i < n; ++i)
            if (isLoneEscape(bytes, n, i)) escape = true;
    return escape;
}

bool keymapEscape() {
#ifdef VELMORA_HAVE_X11
    if (gKeymapDisplay == nullptr || gEscapeKeyCode == 0) return false;
    char keys[32];
    XQueryKeymap(gKeymapDisplay, keys);
    return (keys[gEscapeKeyCode / 8] & (1 << (gEscapeKeyCode % 8))) != 0;
#else
    return false;
#endif
}

// SDL sees keys only while its window has the focus; X11's keymap shows the
// whole keyboard.
void openKeymap() {
#ifdef VELMORA_HAVE_X11
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || std::strcmp(driver, "x11") != 0) return;
    gKeymapDisplay = XOpenDisplay(nullptr);
    if (gKeymapDisplay != nullptr) gEscapeKeyCode = XKeysymToKeycode(gKeymapDisplay, XK_Escape);
#endif
}

extern "C" void pullAudio(void*, Uint8* stream, int bytes) {
    gReader(gReaderContext, reinterpret_cast<int16_t*>(stream), static_cast<uint32_t>(bytes) / 4);
}

}  // namespace

// Reads the controlling terminal in a mode without line editing or echo;
// Ctrl+C keeps its meaning. Only in the foreground, so that a program started
// in the background is never stopped for touching the terminal.
bool openTerminalKeys() {
    if (gTerminal >= 0) return true;
    const int fd = open("/dev/tty", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    if (tcgetpgrp(fd) != getpgrp() || tcgetattr(fd, &gSavedTerminal) != 0) {
        close(fd);
        return false;
    }
    termios raw = gSavedTerminal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    gTerminal = fd;
    gTerminalChanged = 1;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) gTerminalChanged = 0;
    return true;
}

size_t readTerminalKeys(char* bytes, size_t capacity) {
    if (gTerminal < 0) return 0;
    const ssize_t n = read(gTerminal, bytes, capacity);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void initPlatform() {
    // SDL would turn these signals into a quit event; they end the process here.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The window is one grey fill: a plain framebuffer, no OpenGL driver and
    // its threads.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = endOnSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signalNumber, &action, nullptr);
    SDL_Init(0);
}

bool openWindow(const WindowSpec& spec, std::string& error) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0)
        gWindow = SDL_CreateWindow(spec.caption, spec.x, spec.y, spec.width, spec.height, SDL_WINDOW_SHOWN);
    if (gWindow == nullptr) {
        error = SDL_GetError();
        openTerminalKeys();
        return false;
    }
    paintWindow();
    openKeymap();
    return true;
}

void pumpMessages() {
    if (gWindow == nullptr) return;
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
        if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) gEscapeSeen = true;
        // The close button hides nothing and ends nothing: only Escape ends the piece.
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) paintWindow();
    }
}

bool escapePressed() {
    const bool seen = gEscapeSeen;
    gEscapeSeen = false;
    return seen | keymapEscape() | terminalEscape();
}

bool startThread(ThreadEntry entry, void* context, std::string& error) {
    try {
        std::thread(entry, context).detach();
    } catch (const std::system_error& e) {
        error = e.what();
        return false;
    }
    return true;
}

bool openAudio(uint32_t sampleRate, const AudioSource& source, std::string& error) {
    gReader = source.reader;
    gReaderContext = source.context;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = SDL_GetError();
        return false;
    }
    SDL_AudioSpec wanted;
    std::memset(&wanted, 0, sizeof wanted);
    wanted.freq = static_cast<int>(sampleRate);
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 2;
    wanted.samples = kDeviceFrames;
    wanted.callback = pullAudio;
    // No allowed changes: SDL converts to whatever the hardware takes, and the
    // callback always sees 16-bit stereo at sampleRate.
    gDevice = SDL_OpenAudioDevice(nullptr, 0, &wanted, nullptr, 0);
    if (gDevice == 0) {
        error = SDL_GetError();
        return false;
    }
    SDL_PauseAudioDevice(gDevice, 0);
    return true;
}

void closeAudio() {
    if (gDevice != 0) SDL_CloseAudioDevice(gDevice);
    gDevice = 0;
}

void sleepMillis(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void exitProcess(int status) {
    restoreTerminal();
    std::_Exit(status);
}

}  // namespace velmora::platform
