#include "tests/support/ScopedKnownHostsEntry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace wendar::test {

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

class Descriptor {
public:
    explicit Descriptor(int value) : value_(value) {}
    ~Descriptor() {
        if (value_ >= 0) {
            ::close(value_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return value_; }

private:
    int value_;
};

// Holds flock on the ~/.ssh folder for the duration of one change.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
        : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_.get() < 0) {
            throw systemError("cannot open " + folder);
        }
        while (::flock(descriptor_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw systemError("cannot lock " + folder);
            }
        }
    }

private:
    Descriptor descriptor_;
};

std::string readAll(int descriptor) {
    std::string content;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw systemError("cannot read known_hosts");
        }
        if (got == 0) {
            return content;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
}

void writeAll(int descriptor, const std::string& content, const std::string& path) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t written = ::write(descriptor, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            throw systemError("cannot write " + path);
        }
        done += static_cast<size_t>(written);
    }
}

} // namespace

namespace {

void checkLine(const std::string& line) {
    if (line.empty() || line.find('\n') != std::string::npos) {
        throw std::invalid_argument("a known_hosts entry is one non-empty line");
    }
}

} // namespace

ScopedKnownHostsEntry::ScopedKnownHostsEntry(std::string line) : line_(std::move(line)) {
    checkLine(line_);
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_dir) {
        throw std::runtime_error("the running user has no home folder in the password database");
    }
    add(entry->pw_dir, entry->pw_uid, entry->pw_gid);
}

ScopedKnownHostsEntry::ScopedKnownHostsEntry(std::string line, const std::string& homeFolder)
    : line_(std::move(line)) {
    checkLine(line_);
    struct stat info {};
    if (::stat(homeFolder.c_str(), &info) != 0) {
        throw systemError("cannot use home folder " + homeFolder);
    }
    add(homeFolder, info.st_uid, info.st_gid);
}

void ScopedKnownHostsEntry::add(const std::string& homeFolder, uid_t owner, gid_t group) {
    folder_ = homeFolder + "/.ssh";
    path_ = folder_ + "/known_hosts";

    if (::mkdir(folder_.c_str(), 0700) == 0) {
        [[maybe_unused]] int ignored = ::chown(folder_.c_str(), owner, group);
    } else if (errno != EEXIST) {
        throw systemError("cannot create " + folder_);
    }

    FolderLock lock(folder_);
    Descriptor file(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT) {
        Descriptor created(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (created.get() < 0) {
            throw systemError("cannot create " + path_);
        }
        [[maybe_unused]] int ignored = ::fchown(created.get(), owner, group);
        writeAll(created.get(), line_ + "\n", path_);
        return;
    }
    if (file.get() < 0) {
        throw systemError("cannot open " + path_);
    }
    const std::string content = readAll(file.get());
    const bool needsNewline = !content.empty() && content.back() != '\n';
    writeAll(file.get(), (needsNewline ? "\n" : "") + line_ + "\n", path_);
}

ScopedKnownHostsEntry::~ScopedKnownHostsEntry() {
    try {
        FolderLock lock(folder_);
        Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            return; // someone removed the file; nothing of ours is left
        }
        struct stat info {};
        ::fstat(file.get(), &info);
        const std::string content = readAll(file.get());

        // Drop the last copy of our line; an identical line that another entry
        // added earlier stays.
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < content.size()) {
            const auto end = content.find('\n', start);
            lines.push_back(
                content.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? content.size() : end + 1;
        }
        bool removed = false;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (*it == line_) {
                lines.erase(std::next(it).base());
                removed = true;
                break;
            }
        }
        if (!removed) {
            return;
        }
        std::string remaining;
        for (const auto& kept : lines) {
            remaining += kept + "\n";
        }
        if (remaining.empty()) {
            ::unlink(path_.c_str());
            return;
        }

        const std::string temporary = path_ + ".wendar-test-" + std::to_string(::getpid());
        Descriptor replacement(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (replacement.get() < 0) {
            return;
        }
        [[maybe_unused]] int ignored = ::fchown(replacement.get(), info.st_uid, info.st_gid);
        ::fchmod(replacement.get(), info.st_mode & 07777);
        writeAll(replacement.get(), remaining, temporary);
        if (::fsync(replacement.get()) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0) {
            ::unlink(temporary.c_str());
        }
    } catch (...) {
        // A destructor must not throw; the entry stays in the file then.
    }
}

} // namespace wendar::test
