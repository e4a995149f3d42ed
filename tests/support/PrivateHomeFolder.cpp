#include "tests/support/PrivateHomeFolder.h"

#include <sys/syscall.h>

#include "tests/support/TemporaryDirectory.h"

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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


// The living PrivateHomeFolder (a test program makes one, on its main thread).
std::atomic<const PrivateHomeFolder*> current{nullptr};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("cannot give the test a private home folder: " + what + ": " + std::strerror(errno));
}

} // namespace

PrivateHomeFolder::PrivateHomeFolder() : path_(passwordDatabaseHome()) {
    // The namespace belongs to the thread that moves, and to every thread and
    // process it starts from then on: move the main thread, which starts the
    // bus, the services and the SSH client. Threads that libraries started
    // before (GLib's workers) keep the real namespace; they never open ~/.ssh.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) {
        errno = EBUSY;
        fail("only the main thread can move");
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
    current = this;
}

// The namespace, and with it the mount, ends with the last process in it; the
// folder itself is removed through its own name, which the mount does not hide.
PrivateHomeFolder::~PrivateHomeFolder() {
    const PrivateHomeFolder* self = this;
    current.compare_exchange_strong(self, nullptr);
}

bool PrivateHomeFolder::coversHome() {
    const PrivateHomeFolder* home = current;
    if (!home) {
        return false;
    }
    struct stat seen {};
    struct stat own {};
    try {
        return ::stat(passwordDatabaseHome().c_str(), &seen) == 0 &&
               ::stat(home->folder_->path().c_str(), &own) == 0 && seen.st_dev == own.st_dev &&
               seen.st_ino == own.st_ino;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace wendar::test
