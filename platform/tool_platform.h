// What the tool's live playback needs from the Linux platform layer
// (platform/sdl/) beyond the player's interface: keys typed into the
// controlling terminal, one at a time (the player reads Escape through them
// when it has no display), and closing the audio device. The terminal's mode
// is restored on exit and by the signal handlers of initPlatform.
#pragma once

#include <cstddef>

namespace velmora::platform {

// Puts the controlling terminal into a mode without line editing or echo,
// with Ctrl+C keeping its meaning. False when there is no terminal or the
// process runs in the background; nothing is changed then.
bool openTerminalKeys();

// Copies the bytes typed since the last call into bytes (at most capacity)
// and returns their number; never waits.
size_t readTerminalKeys(char* bytes, size_t capacity);

// True when bytes[at] is an Escape key on its own: the Escape that starts a
// key's sequence (ESC [ A for an arrow key) arrives with the rest of the
// sequence in the same read.
inline bool isLoneEscape(const char* bytes, size_t count, size_t at) {
    if (bytes[at] != '\x1b') return false;
    return !(at + 1 < count && (bytes[at + 1] == '[' || bytes[at + 1] == 'O'));
}

// Stops and closes the device openAudio opened, so that everything handed to
// it has been written out (a file, for SDL's disk driver).
void closeAudio();

}  // namespace velmora::platform
