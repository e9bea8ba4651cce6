// `velmora-tool play`: a piece from its files through the audio device, from
// any point, looping a span, and again from its sources on every save. Built
// into velmora-tool-full where SDL2 is found; velmora-tool starts that for it.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace velmora::tool {

struct PlayOptions {
    std::vector<std::string> sources;
    std::string from, to;  // any time form; empty for the piece's start and end
    bool loop = false;
    bool watch = false;
    std::string solo, mute;  // channel lists, as `render` takes them
};

// The `play` subcommand and its options, filling options when it parses.
CLI::App* addPlayCommand(CLI::App& app, PlayOptions& options);

// Runs until the span has played (never with --watch), q or Escape, or a
// signal; returns the exit status where it returns at all.
int runPlay(const PlayOptions& options);

}  // namespace velmora::tool
