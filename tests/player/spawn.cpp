/*
 * Helpers that start, time and end child processes and read back the files they leave. A caller
 * pairs spawn with waitExit and, when that times out, passes the pid to killAndReap so no child is
 * left behind. The readers load whole files into memory and treat the bytes as 16-bit samples in
 * host byte order.
 */
#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace velmora::test {

pid_t spawn(const std::vector<std::string>& argv, const Environment& env, const std::string& logPath) {
    const pid_t pid = fork();
    // Both the parent and a failed fork, which returns -1, leave here; only the child, which gets
    // 0, goes on.
    if (pid != 0) return pid;
    setsid();
    // Removals run before settings, so a name found in both lists ends up set.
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
    // execvp searches PATH when argv[0] has no slash; 127 is the shell's conventional status for a
    // command that could not be run.
    execvp(args[0], args.data());
    _exit(127);
}

bool onPath(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::optional<int> waitExit(pid_t pid, double timeoutSeconds) {
    const auto start = Clock::now();
    for (;;) {
        int status = 0;
        // Polls without blocking every half millisecond and returns the raw wait status for
        // WIFEXITED and the like; on timeout the child is left running and unreaped.
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (secondsSince(start) > timeoutSeconds) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void killAndReap(pid_t pid) {
    // Guards the -1 sentinel: kill with a pid of 0 or -1 would signal the caller's process group
    // or every process it may signal.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Samples readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples samples(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

Samples readWavData(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Skips the 12-byte RIFF header; each chunk is a 4-byte id and a 4-byte size, padded to an
    // even length.
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // Clamped to the bytes present: a chunk that declares 1000 bytes but has only 600
            // after its header gives 300 samples.
            Samples samples(std::min<size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

size_t leadingZeros(const Samples& samples) {
    // Five leading zero samples count as four, that is two whole frames.
    size_t n = 0;
    while (n < samples.size() && samples[n] == 0) ++n;
    return n & ~size_t{1};  // whole frames
}

unsigned terminalFlagsOnceTaken(int terminal, unsigned originalFlags, double patienceSeconds) {
    const auto start = Clock::now();
    termios now{};
    now.c_lflag = originalFlags;
    // Starts from the original flags so the first check sees echo as the caller saw it, then
    // rereads every 5 ms until echo is off or patience runs out.
    while (secondsSince(start) < patienceSeconds && (now.c_lflag & ECHO) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tcgetattr(terminal, &now);
    }
    return now.c_lflag;
}

}  // namespace velmora::test
