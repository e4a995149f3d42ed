#include "tests/support/PrivateHomeFolder.h"

#include <sys/syscall.h>

#include "tests/support/TemporaryDirectory.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The path with every link resolved; empty when it does not exist.
std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return {};
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Whether path lies below folder (both real paths).
bool isInside(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return path.size() > 1;
    }
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The folders that the test runs from and works in (see the class comment).
std::vector<std::string> foldersInUse() {
    std::vector<std::string> folders;
    for (const char* variable : {"WENDAR_SOURCE_DIR", "WENDAR_BUILD_DIR"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            folders.emplace_back(value);
        }
    }
    const char* temporary = std::getenv("TMPDIR");
    folders.emplace_back(temporary && *temporary ? temporary : "/tmp");
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0) {
        folders.push_back(std::filesystem::path(std::string(executable, size_t(length))).parent_path().string());
    }
    return folders;
}

// Descriptors closed however the function that holds them ends.
struct Descriptors {
    std::vector<int> held;
    ~Descriptors() {
        for (int descriptor : held) {
            ::close(descriptor);
        }
    }
};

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

    // The folders to keep, by their real paths.
    const std::string home = realPath(path_);
    std::vector<std::string> kept;
    for (const std::string& folder : foldersInUse()) {
        const std::string real = realPath(folder);
        if (real.empty()) {
            continue;
        }
        if (real == home || isInside(home, real)) {
            throw std::runtime_error("cannot give the test a private home folder: " + folder +
                                     ", which the test works in, holds the home folder " + path_);
        }
        if (isInside(real, home)) {
            kept.push_back(real);
        }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> outermost;
    for (const std::string& folder : kept) {
        if (std::none_of(outermost.begin(), outermost.end(),
                         [&](const std::string& outer) { return folder == outer || isInside(folder, outer); })) {
            outermost.push_back(folder);
        }
    }

    folder_ = std::make_unique<TemporaryDirectory>("wendar-home-");
    // The folder goes through its parent's descriptor: its own path may lead
    // through the home (a temporary folder in the home), which is covered then.
    const std::filesystem::path own(folder_->path());
    folderParent_ = ::open(own.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderParent_ < 0) {
        fail("opening " + own.parent_path().string());
    }
    folderName_ = own.filename().string();
    try {
        cover(home, outermost);
    } catch (...) {
        leave();
        throw;
    }
    current = this;
}

void PrivateHomeFolder::cover(const std::string& home, const std::vector<std::string>& kept) {
    if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare");
    }
    // Nothing mounted here may reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making the mounts private");
    }
    // Each kept folder held by a descriptor that still reaches it once the home
    // is covered, taken in this namespace: a bind mount takes its source from
    // the namespace it is made in.
    Descriptors keptDescriptors;
    for (const std::string& folder : kept) {
        const int descriptor = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            fail("opening " + folder);
        }
        keptDescriptors.held.push_back(descriptor);
    }
    if (::mount(folder_->path().c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("mounting over " + path_);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string target = path_ + kept[i].substr(home.size());
        std::error_code error;
        std::filesystem::create_directories(target, error);
        if (error) {
            errno = error.value();
            fail("making " + target);
        }
        const std::string source = "/proc/self/fd/" + std::to_string(keptDescriptors.held[i]);
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            fail("keeping " + kept[i] + " reachable");
        }
        keptFolders_.push_back(target);
    }
}

// The kept folders are mount points inside the private folder: detached, the
// folder can go, through its parent's descriptor.
void PrivateHomeFolder::leave() {
    for (auto kept = keptFolders_.rbegin(); kept != keptFolders_.rend(); ++kept) {
        ::umount2(kept->c_str(), MNT_DETACH);
    }
    keptFolders_.clear();
    if (folderParent_ >= 0) {
        TemporaryDirectory::removeTree("/proc/self/fd/" + std::to_string(folderParent_) + "/" + folderName_);
        ::close(folderParent_);
        folderParent_ = -1;
    }
}

// The namespace, and with it the mount over the home, ends with the last
// process in it.
PrivateHomeFolder::~PrivateHomeFolder() {
    const PrivateHomeFolder* self = this;
    current.compare_exchange_strong(self, nullptr);
    leave();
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
