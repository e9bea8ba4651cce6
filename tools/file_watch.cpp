// The source watch: inotify on the sources' folders, filtered by name, with
// the changes left to settle before they are reported.
#include "tools/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velmora::tool {

namespace {

// A file written in place ends with a close after writing; one written
// elsewhere and renamed over it arrives by a move; a deletion matters too,
// since the next build must say the file is gone.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE;

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FileWatch::~FileWatch() {
    if (fd_ >= 0) close(fd_);
}

bool FileWatch::addFolder(const std::string& path, std::string& error, Folder*& folder) {
    const int descriptor = inotify_add_watch(fd_, path.c_str(), kEvents);
    if (descriptor < 0) {
        error = path + ": cannot watch the folder: " + std::strerror(errno);
        return false;
    }
    for (Folder& f : folders_)
        if (f.descriptor == descriptor) {
            folder = &f;
            return true;
        }
    folders_.push_back({descriptor, path, false, {}});
    folder = &folders_.back();
    return true;
}

bool FileWatch::open(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                     const std::string& suffix, std::string& error) {
    namespace fs = std::filesystem;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("cannot watch files: ") + std::strerror(errno);
        return false;
    }
    suffix_ = suffix;
    Folder* folder = nullptr;
    for (const std::string& file : files) {
        const fs::path path(file);
        const std::string parent = path.has_parent_path() ? path.parent_path().string() : ".";
        if (!addFolder(parent, error, folder)) return false;
        folder->names.push_back(path.filename().string());
    }
    for (const std::string& path : folders) {
        if (!addFolder(path, error, folder)) return false;
        folder->anyWithSuffix = true;
    }
    return true;
}

bool FileWatch::concerns(int descriptor, const std::string& name) const {
    for (const Folder& f : folders_) {
        if (f.descriptor != descriptor) continue;
        if (f.anyWithSuffix && endsWith(name, suffix_)) return true;
        for (const std::string& n : f.names)
            if (n == name) return true;
    }
    return false;
}

bool FileWatch::settled(Clock::time_point now) {
    alignas(inotify_event) char buffer[16384];
    ssize_t n;
    while (fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // A queue overflow loses names: count it as a change of anything.
            const bool overflow = (event->mask & IN_Q_OVERFLOW) != 0;
            if (!overflow && (event->len == 0 || !concerns(event->wd, event->name))) continue;
            if (!pending_) first_ = now;
            pending_ = true;
            last_ = now;
        }
    }
    if (!pending_ || (now - last_ < quiet && now - first_ < longest)) return false;
    pending_ = false;
    return true;
}

}  // namespace velmora::tool
