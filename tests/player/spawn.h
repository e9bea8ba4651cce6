// Starting the player (or any program) as a child process for the player
// tests, and waiting for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// The wait status once the process has ended, or nothing after timeout.
std::optional<int> waitExit(pid_t pid, double timeoutSeconds);

// SIGKILL and reap; nothing for a pid of 0 or less.
void killAndReap(pid_t pid);

}  // namespace velmora::test
