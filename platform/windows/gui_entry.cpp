// The entry of velmora.exe, a program of the Windows GUI subsystem: started
// from Explorer it gets no console, only its own window. The C runtime has
// already split the command line into __argc and __argv, in the same way as
// for a console program's main.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>

#include "player/command_line.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return velmora::runCommandLine(__argc, __argv); }
