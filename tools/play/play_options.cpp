// `velmora-tool play`'s command line, apart from the playing, so that
// velmora-tool knows the command without linking SDL2.
#include <CLI/CLI.hpp>

#include "tools/play/play_command.h"

namespace velmora::tool {

// Binds each option to a field of options, which must outlive the parse; app owns the returned
// subcommand.
CLI::App* addPlayCommand(CLI::App& app, PlayOptions& options) {
    CLI::App* play = app.add_subcommand("play", "play a piece from its files through the audio device; with --watch, "
                                                "again on every save. Space pauses, q or Escape quits");
    // Positional: every remaining word on the command line becomes one more entry, and required()
    // makes the parse fail when none is given.
    play->add_option("SOURCES", options.sources,
                     "patch text, a score or MIDI file and sample WAVs; or the binary patch, song and samples; or a "
                     "folder laid out like data/")
        ->required();
    // type_name only sets the placeholder shown in help; the text is stored as given, unparsed
    // here.
    play->add_option("--from", options.from, "start here: seconds, m:ss, 'bar N[.beat]' or a section name")
        ->type_name("T");
    play->add_option("--to", options.to, "stop (or loop back) here; the same forms")->type_name("T");
    // Flags take no value: present sets the bool true, absent leaves the default false.
    play->add_flag("--loop", options.loop, "play --from to --to again and again");
    play->add_option("--solo", options.solo, "hear only these channels (numbers 0..15 or names)")
        ->type_name("CH[,CH..]");
    play->add_option("--mute", options.mute, "silence these channels")->type_name("CH[,CH..]");
    play->add_flag("--watch", options.watch,
                   "recompile and play again when a source is saved, from the same bar and beat");
    return play;
}

}  // namespace velmora::tool
