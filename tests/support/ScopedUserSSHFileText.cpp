/*
 * Appends whole lines to a file under ~/.ssh and removes them again on destruction, each step
 * under an exclusive flock on the ~/.ssh folder. The constructors check the text and pick the home
 * folder and owner, then call add. The destructor cuts out the last copy of the text that starts a
 * line and renames a rewritten copy over the file.
 */
#include "tests/support/ScopedUserSSHFileText.h"

#include "platform/values/FileDescriptor.h"
#include "tests/support/PrivateHomeFolder.h"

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


// Holds flock on the ~/.ssh folder for the duration of one change.
class FolderLock {
public:
    // Blocks until the exclusive lock is granted, retrying only when a signal interrupts flock.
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
    FileDescriptor descriptor_;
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
            throw systemError("cannot read a file in ~/.ssh");
        }
        if (got == 0) {
            return content;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
}

// Loops because write may take only part of the data; done counts the bytes written so far.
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

// Whole lines matter because the destructor matches the text at line starts: "a\nb\n" passes,
// while "a", "" and "a\n\nb\n" throw.
void checkText(const std::string& text) {
    if (text.empty() || text.back() != '\n' || text.find("\n\n") != std::string::npos) {
        throw std::invalid_argument("the text is one or more whole, non-empty lines");
    }
}

} // namespace

ScopedUserSSHFileText::ScopedUserSSHFileText(std::string fileName, std::string text)
    : fileName_(std::move(fileName)), text_(std::move(text)) {
    checkText(text_);
    if (!PrivateHomeFolder::coversHome()) {
        throw std::logic_error("refusing to change ~/.ssh/" + fileName_ +
                               ": no private home folder is in place, so it is the running user's own");
    }
    // The password entry gives the owner and group that created files get.
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_dir) {
        throw std::runtime_error("the running user has no home folder in the password database");
    }
    add(entry->pw_dir, entry->pw_uid, entry->pw_gid);
}

ScopedUserSSHFileText::ScopedUserSSHFileText(std::string fileName, std::string text, const std::string& homeFolder)
    : fileName_(std::move(fileName)), text_(std::move(text)) {
    checkText(text_);
    struct stat info {};
    if (::stat(homeFolder.c_str(), &info) != 0) {
        throw systemError("cannot use home folder " + homeFolder);
    }
    add(homeFolder, info.st_uid, info.st_gid);
}

void ScopedUserSSHFileText::add(const std::string& homeFolder, uid_t owner, gid_t group) {
    folder_ = homeFolder + "/.ssh";
    path_ = folder_ + "/" + fileName_;

    // chown's result is ignored; an existing folder keeps its owner and mode.
    if (::mkdir(folder_.c_str(), 0700) == 0) {
        [[maybe_unused]] int ignored = ::chown(folder_.c_str(), owner, group);
    } else if (errno != EEXIST) {
        throw systemError("cannot create " + folder_);
    }

    // Taken only after mkdir, since the lock needs the folder open; it spans the read and the
    // append.
    FolderLock lock(folder_);
    FileDescriptor file(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    // With O_EXCL, a file that appeared since the first open makes creation fail and throw instead
    // of being reused.
    if (file.get() < 0 && errno == ENOENT) {
        FileDescriptor created(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (created.get() < 0) {
            throw systemError("cannot create " + path_);
        }
        [[maybe_unused]] int ignored = ::fchown(created.get(), owner, group);
        writeAll(created.get(), text_, path_);
        return;
    }
    if (file.get() < 0) {
        throw systemError("cannot open " + path_);
    }
    const std::string content = readAll(file.get());
    // Content "a" gives "\n" + text_, so text_ starts a line; empty content or "a\n" gives text_
    // alone, and O_APPEND puts it at the end.
    const bool needsNewline = !content.empty() && content.back() != '\n';
    writeAll(file.get(), (needsNewline ? "\n" : "") + text_, path_);
}

ScopedUserSSHFileText::~ScopedUserSSHFileText() {
    try {
        // The same lock as add, so no instance appends while this one rewrites the file.
        FolderLock lock(folder_);
        FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) {
            return; // someone removed the file; nothing of ours is left
        }
        // The owner and mode noted here are given to the replacement file.
        struct stat info {};
        ::fstat(file.get(), &info);
        const std::string content = readAll(file.get());

        // Drop the last copy of our text that starts a line; an identical copy
        // that another instance added earlier stays.
        size_t found = std::string::npos;
        // Searches backwards: each rfind from at - 1 finds the next earlier copy, and at == 0 ends
        // the loop because at - 1 would wrap.
        for (size_t at = content.rfind(text_); at != std::string::npos;
             at = at == 0 ? std::string::npos : content.rfind(text_, at - 1)) {
            // A copy inside a longer line, such as "x\n" within "ax\n", is skipped.
            if (at == 0 || content[at - 1] == '\n') {
                found = at;
                break;
            }
        }
        if (found == std::string::npos) {
            return;
        }
        const std::string remaining = content.substr(0, found) + content.substr(found + text_.size());
        if (remaining.empty()) {
            ::unlink(path_.c_str());
            return;
        }

        // The pid keeps the temporaries of concurrent processes apart, and the same folder keeps
        // the rename within one file system.
        const std::string temporary = path_ + ".wendar-test-" + std::to_string(::getpid());
        FileDescriptor replacement(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (replacement.get() < 0) {
            return;
        }
        [[maybe_unused]] int ignored = ::fchown(replacement.get(), info.st_uid, info.st_gid);
        ::fchmod(replacement.get(), info.st_mode & 07777);
        writeAll(replacement.get(), remaining, temporary);
        // fsync puts the data on disk before the file takes the name; on failure the temporary
        // goes and the original stays.
        if (::fsync(replacement.get()) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0) {
            ::unlink(temporary.c_str());
        }
    } catch (...) {
        // A destructor must not throw; the entry stays in the file then.
    }
}

} // namespace wendar::test
