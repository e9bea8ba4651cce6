#include "spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::test {

pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const std::string& logPath) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    for (const auto& name : env.unset) unsetenv(name.c_str());
    for (const auto& [name, value] : env.set) setenv(name.c_str(), value.c_str(), 1);
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

}  // namespace velmora::test
