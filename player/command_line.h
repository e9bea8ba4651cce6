// The program behind every entry point: parses the command line, then plays
// the piece, renders it to a file or prints what was asked for. Returns the
// process's exit code (playback ends the process itself).
#pragma once

namespace velmora {

int runCommandLine(int argc, char** argv);

}  // namespace velmora
