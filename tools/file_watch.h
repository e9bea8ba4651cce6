// Watching a piece's source files for saves (Linux inotify). The folders are
// watched rather than the files, so a file an editor replaces by renaming a
// new one over it is still seen. Changes are reported once they have
// settled, so saving several files at once, or an editor's write-then-rename,
// gives one report.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmora::tool {

class FileWatch {
public:
    using Clock = std::chrono::steady_clock;

    FileWatch() = default;
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Watches these files, and in each folder of `folders` every file whose
    // name ends in `suffix`. False with a message naming the folder when one
    // cannot be watched.
    bool open(const std::vector<std::string>& files, const std::vector<std::string>& folders, const std::string& suffix,
              std::string& error);

    // Takes what has happened since the last call (never waits) and returns
    // true once a change has been followed by `quiet` without another, or
    // has waited `longest` since the first change for that.
    bool settled(Clock::time_point now);

    std::chrono::milliseconds quiet{200};
    std::chrono::milliseconds longest{2000};

private:
    struct Folder {
        int descriptor;
        std::string path;
        bool anyWithSuffix;
        std::vector<std::string> names;
    };
    bool concerns(int descriptor, const std::string& name) const;
    bool addFolder(const std::string& path, std::string& error, Folder*& folder);

    int fd_ = -1;
    std::string suffix_;
    std::vector<Folder> folders_;
    bool pending_ = false;
    Clock::time_point first_, last_;
};

}  // namespace velmora::tool
