#include "tests/support/PrivateHomeFolder.h"

#include "tests/support/TemporaryDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wendar::test {

namespace {

std::string passwordDatabaseHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir) {
        throw std::runtime_error("the running user has no home folder");
    }
    return entry->pw_dir;
}

int threadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(tasks);
    return count;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("cannot give the test a private home folder: " + what + ": " + std::strerror(errno));
}

} // namespace

PrivateHomeFolder::PrivateHomeFolder() : path_(passwordDatabaseHome()) {
    if (threadCount() != 1) {
        errno = EBUSY;
        fail("the process runs more than one thread");
    }
    folder_ = std::make_unique<TemporaryDirectory>("wendar-home-");
    if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare");
    }
    // Nothing mounted here may reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making the mounts private");
    }
    if (::mount(folder_->path().c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("mounting over " + path_);
    }
}

// The namespace, and with it the mount, ends with the last process in it; the
// folder itself is removed through its own name, which the mount does not hide.
PrivateHomeFolder::~PrivateHomeFolder() = default;

} // namespace wendar::test
