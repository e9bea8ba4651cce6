// `velmora-tool report`'s command line, apart from the measuring, so that
// velmora-tool knows the command without linking the report's libraries.
#include "tools/report/report_command.h"

namespace velmora::report {

// Registers the report subcommand. Its options are bound to o's fields, which CLI11 fills while
// parsing, so o must outlive parsing. No option excludes another here; runReport checks the
// combinations.
CLI::App* addReportCommand(CLI::App& app, ReportOptions& o) {
    CLI::App* cmd = app.add_subcommand(
        "report", "measure a piece as a mastering engineer would: loudness, levels, stereo image and spectrum");
    // The WAV is an optional positional argument; an empty string means none was given.
    cmd->add_option("WAV", o.wav, "a render to measure (or give the piece with --patch/--song or --sources)");
    cmd->add_option("--patch", o.patch, "the patch to render (binary or patch text); with a WAV, its clip limit")
        ->type_name("FILE");
    cmd->add_option("--song", o.song, "the song to render: binary, score or MIDI file")->type_name("FILE");
    cmd->add_option("--samples", o.samples, "sample records for the render")->type_name("FILE");
    cmd->add_option("--score", o.score, "the score of a WAV or a binary song, for its sections")->type_name("FILE");
    cmd->add_option("--sources", o.sources, "render a source folder laid out like data/ (piece.patch, piece.score, samples/)")
        ->type_name("DIR");
    cmd->add_option("-o", o.output, "write the table (or JSON) here instead of standard output")->type_name("FILE");
    cmd->add_flag("--json", o.json, "JSON instead of the table");
    cmd->add_flag("--channels", o.channels,
                  "render each channel that plays notes alone, heard through the buses and the master, and "
                  "measure its loudness per section (one more render per channel)");
    cmd->add_option("--plots", o.plots,
                    "draw loudness.png, spectrogram.png (and with --channels, channels.png) into this folder")
        ->type_name("DIR");
    cmd->add_option("--clip-limit", o.clipLimit,
                    "the output stage's ceiling as a fraction of full scale (default: read from the patch, else 1)")
        ->check(CLI::Range(0.0, 1.0));
    return cmd;
}

}  // namespace velmora::report
