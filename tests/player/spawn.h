// Child processes for the player tests (the player, the tool, any program)
// and the files they leave: logs, SDL's disk-audio output, WAV renders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using Clock = std::chrono::steady_clock;
using Samples = std::vector<int16_t>;

// Variables to set and to remove in the child's environment.
struct Environment {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// Starts argv[0] (looked up on PATH when it has no slash) in a session of its
// own, so it has no controlling terminal, with stdin from /dev/null and
// stdout and stderr to logPath. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const std::string& logPath);

// True when the program can be found on PATH.
bool onPath(const char* program);

double secondsSince(Clock::time_point start);
// The wait status once the process has ended, or nothing after timeout.
std::optional<int> waitExit(pid_t pid, double timeoutSeconds);
void killAndReap(pid_t pid);

std::string readText(const std::string& path);
// A file of 16-bit samples as SDL's disk driver writes them.
Samples readRaw(const std::string& path);
// The samples of a 16-bit PCM WAV file's data chunk.
Samples readWavData(const std::string& path);
off_t fileSize(const std::string& path);
// Zero samples at the start, in whole stereo frames.
size_t leadingZeros(const Samples& samples);

// Waits up to patienceSeconds for the program on the terminal to take it
// (echo off) and returns the terminal's local flags as last read.
unsigned terminalFlagsOnceTaken(int terminal, unsigned originalFlags, double patienceSeconds);

}  // namespace velmora::test
