// Starting the player (or any program) as a child process for the player
// tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

// Variables to set and to remove in the child's environment.
struct Environment {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};

// Starts argv[0] (looked up on PATH when it has no slash) in a session of its
// own, so it has no controlling terminal, with stdin from /dev/null and
// stdout and stderr to logPath. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const std::string& logPath);

}  // namespace velmora::test
