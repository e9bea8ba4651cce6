// The entry of the console programs: velmora on Linux and velmora.com, the
// Windows build's twin for command prompts.
#include "player/command_line.h"

int main(int argc, char** argv) { return velmora::runCommandLine(argc, argv); }
