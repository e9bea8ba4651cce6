// `velmora-tool report`: measures a render, or renders the sources and
// measures that, and prints the table or JSON and draws the plots.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "engine/engine.h"

namespace velmora::report {

struct ReportOptions {
    std::string wav;                       // a render to measure
    std::string patch, song, samples;      // or a piece to render: binaries or sources
    std::string sources;                   // or a source folder laid out like data/
    std::string score;                     // the score beside a WAV or a binary song, for its sections
    std::string output;                    // the table or JSON goes here (default: standard output)
    bool json = false;
    std::string plots;                     // folder for the PNG pictures
    bool channels = false;                 // one solo render per channel that plays notes
    double clipLimit = 0;                  // 0: the patch's output stage, or full scale
};

// The loudest sample a patch's output stage lets through, as a fraction of
// full scale: its root followed through gains (a Mul by a Constant) to a Clip
// with a constant limit, else full scale.
double outputCeiling(const Patch& patch);

CLI::App* addReportCommand(CLI::App& app, ReportOptions& options);

// Runs the report; false with one line of message on bad input or a failure,
// in which case nothing is written.
bool runReport(const ReportOptions& options, std::string& error);

}  // namespace velmora::report
