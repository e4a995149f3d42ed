#include "tests/support/ThrowawayUser.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessList.h"
#include "tests/support/TemporaryDirectory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

// Marks the accounts this fixture made, so cleanup never touches another one;
// the time the account was made follows it ("wendar test user made <seconds
// since 1970>"). Accounts of earlier versions carry the mark alone.
constexpr const char* kComment = "wendar test user";

// No test program runs longer than its time limit (tests/CMakeLists.txt gives
// the longest one): an account older than that has no creator left.
constexpr std::chrono::seconds kLongestTestTime{WENDAR_LONGEST_TEST_SECONDS};

// useradd, userdel and chpasswd exit with these when another process holds the
// password file lock; parallel test executables make that common.
bool lockBusy(int status) {
    return status == 1 || status == 10;
}

std::string randomText(size_t length) {
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += alphabet[pick(device)];
    }
    return text;
}

ChildProcess::Result runWithLockRetry(const std::vector<std::string>& arguments,
                                      std::string_view input = {}) {
    ChildProcess::Result result;
    for (int attempt = 0; attempt < 100; ++attempt) {
        result = ChildProcess::run(arguments, {}, input);
        if (!lockBusy(result.exitStatus) || result.standardError.find("lock") == std::string::npos) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + attempt * 10));
    }
    return result;
}

// Starts at random: every test program has a PID namespace of its own, where
// its pid, the other part of the name, is much the same as the others'.
std::atomic<unsigned> counter{static_cast<unsigned>(std::random_device()() % 1000000)};

// Serialises account changes of all test programs on this machine: without it a
// program could clean up a leftover account whose user id another program has
// just been given, and kill that program's processes. The file is in /tmp
// whatever TMPDIR says (each test program has a TMPDIR of its own): every
// program must lock the same file, so it stays.
class UserAccountsLock {
public:
    UserAccountsLock() : descriptor_(::open("/tmp/wendar-test-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (descriptor_ >= 0) {
            while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~UserAccountsLock() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    UserAccountsLock(const UserAccountsLock&) = delete;
    UserAccountsLock& operator=(const UserAccountsLock&) = delete;

private:
    int descriptor_;
};

// Whether the test program whose folder holds the home still runs: the test
// program runner gives each program a folder of its own, where the program
// makes its homes (each in a folder of its own, as TemporaryDirectory does)
// and where the program's session bus listens for as long as the program
// runs, whatever PID namespace it runs in. A program that ran outside the
// runner, or a home made elsewhere, tells nothing here.
bool programOfHomeRuns(const std::string& home) {
    const std::filesystem::path bus =
        std::filesystem::path(home).parent_path().parent_path() / "bus";
    std::error_code error;
    std::filesystem::directory_iterator entry(bus, error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string path = entry->path().string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (entry->path().filename().string().rfind("dbus-", 0) != 0 || path.size() >= sizeof address.sun_path) {
            continue;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Without waiting: a bus whose queue of connections is full still runs.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const bool listening =
            probe >= 0 && (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                           errno == EAGAIN);
        if (probe >= 0) {
            ::close(probe);
        }
        if (listening) {
            return true;
        }
    }
    return false;
}

// Whether the test process that made an account may still run. A creator that
// records the time holds a lock on the home folder for the account's life,
// which tells wherever the folder can be opened (and so does its program's
// session bus, should the lock be lost by mistake): the pid in the name is the
// creator's in its own PID namespace (each test program has one), and here any
// process's. Otherwise the pid tells when it runs here. A home that cannot be
// opened here may be one that only its creator sees (a /tmp of its own), or
// one that went with a cleared /tmp: the account stays while its creator could
// still be within its time limit. age: none for accounts of earlier versions,
// whose creators hold no lock.
bool creatorRuns(pid_t pid, const std::string& home, std::optional<std::chrono::seconds> age) {
    const int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool held = false;
    if (folder >= 0) {
        // Only a lock taken here tells that the creator is gone: a failure for
        // another reason than the creator's lock (no lock records left, say)
        // tells nothing, and the account may still be in use.
        held = ::flock(folder, LOCK_EX | LOCK_NB) != 0;
        ::close(folder);
        if (age) {
            // A lock lost by mistake while the program still runs must not
            // cost its test the account: its processes tell it too.
            return held || programOfHomeRuns(home);
        }
    }
    if (held || ::kill(pid, 0) == 0 || errno != ESRCH) {
        return true;
    }
    return folder < 0 && age && *age <= kLongestTestTime;
}

} // namespace

ThrowawayUser::ThrowawayUser(const std::string& home, std::chrono::system_clock::time_point madeAt)
    : home_(home), password_(randomText(24)) {
    const std::string comment =
        std::string(kComment) + " made " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(madeAt.time_since_epoch()).count());
    UserAccountsLock lock;
    static std::once_flag leftovers;
    std::call_once(leftovers, &ThrowawayUser::removeLeftoversLocked);

    for (int attempt = 0;; ++attempt) {
        name_ = "wdt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        const auto result = runWithLockRetry({"useradd", "--create-home", "--home-dir", home_, "--shell",
                                              "/bin/bash", "--comment", comment, name_});
        if (result.exitStatus == 0) {
            break;
        }
        if (result.exitStatus != 9 || attempt > 20) { // 9: the name is taken
            throw std::runtime_error("cannot create test user " + name_ + ": " + result.standardError);
        }
    }

    // Held until the account goes: the name's pid means nothing to a test
    // program in another PID namespace, which sees the lock instead.
    homeLock_ = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat locked {};
    if (homeLock_ < 0 || ::flock(homeLock_, LOCK_EX | LOCK_NB) != 0 || ::fstat(homeLock_, &locked) != 0) {
        const std::string reason = std::strerror(errno);
        removeLocked(name_, 0);
        closeHomeLock();
        throw std::runtime_error("cannot lock the home folder of test user " + name_ + ": " + reason);
    }

    homeDevice_ = locked.st_dev;
    homeInode_ = locked.st_ino;

    const passwd* entry = ::getpwnam(name_.c_str());
    if (!entry) {
        removeLocked(name_, 0);
        closeHomeLock();
        throw std::runtime_error("test user " + name_ + " is missing after useradd");
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;

    const auto result = runWithLockRetry({"chpasswd"}, name_ + ":" + password_ + "\n");
    if (result.exitStatus != 0) {
        removeLocked(name_, uid_);
        closeHomeLock();
        throw std::runtime_error("cannot set the password of " + name_ + ": " + result.standardError);
    }
}

ThrowawayUser::~ThrowawayUser() {
    if (const std::string loss = lockLoss(); !loss.empty()) {
        std::fprintf(stderr, "%s\n", loss.c_str());
    }
    remove(name_, uid_);
    closeHomeLock();
}

std::string ThrowawayUser::lockLoss() const {
    const std::string account = "test user " + name_ + " lost the lock on its home folder " + home_ + ": ";
    const std::string consequence =
        "; only its program's processes now keep the next test program that makes an account from taking it for "
        "a leftover";
    struct stat held {};
    if (::fstat(homeLock_, &held) != 0) {
        return account + "its descriptor " + std::to_string(homeLock_) + " was closed" + consequence;
    }
    if (held.st_dev != homeDevice_ || held.st_ino != homeInode_) {
        return account + "its descriptor " + std::to_string(homeLock_) +
               " was closed and its number given to another file" + consequence;
    }
    struct stat home {};
    if (::stat(home_.c_str(), &home) != 0 || home.st_dev != homeDevice_ || home.st_ino != homeInode_) {
        return account + "the home folder was removed or replaced" + consequence;
    }
    // The descriptor is the home's: whether its lock is, as another program sees it.
    const int probe = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe < 0) {
        return {};
    }
    const bool free = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
    ::close(probe);
    if (free) {
        return account + "its descriptor " + std::to_string(homeLock_) +
               " holds it no more (closed, and the home folder opened again under its number)" + consequence;
    }
    return {};
}

void ThrowawayUser::checkItsLockIsHeld() const {
    if (const std::string loss = lockLoss(); !loss.empty()) {
        throw std::runtime_error(loss);
    }
}

void ThrowawayUser::closeHomeLock() {
    if (homeLock_ >= 0) {
        ::close(homeLock_);
        homeLock_ = -1;
    }
}

void ThrowawayUser::remove(const std::string& name, uid_t uid) {
    UserAccountsLock lock;
    removeLocked(name, uid);
}

void ThrowawayUser::removeLocked(const std::string& name, uid_t uid) {
    // Only while the name still owns that id: ids are handed out again.
    const passwd* entry = ::getpwnam(name.c_str());
    if (uid != 0 && entry && entry->pw_uid == uid) {
        ProcessList::killAllOwnedBy(uid);
    }
    // --remove takes the home folder and mail spool; --force works even while a
    // process of the user is still on its way out.
    runWithLockRetry({"userdel", "--remove", "--force", name});
}

std::string ThrowawayUser::run(const std::string& shellCommand) const {
    ChildProcess::Options options;
    options.workingDirectory = home_;
    options.setEnvironment = {{"HOME", home_}, {"USER", name_}, {"LOGNAME", name_}, {"SHELL", "/bin/bash"}};
    const auto result =
        ChildProcess::run({"runuser", "-u", name_, "--", "/bin/sh", "-c", shellCommand}, options);
    if (result.exitStatus != 0) {
        throw std::runtime_error("command as " + name_ + " failed with status " +
                                 std::to_string(result.exitStatus) + ": " + shellCommand + "\n" +
                                 result.standardError);
    }
    return result.standardOutput;
}

void ThrowawayUser::removeLeftovers() {
    UserAccountsLock lock;
    removeLeftoversLocked();
}

void ThrowawayUser::removeLeftoversLocked() {
    static const std::regex pattern("wdt([0-9]+)x[0-9]+");
    static const std::regex madeAt(std::string(kComment) + " made ([0-9]+)");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::ifstream passwdFile("/etc/passwd");
    std::string line;
    struct Leftover {
        std::string name;
        uid_t uid;
        std::string home;
    };
    std::vector<Leftover> leftovers;
    while (std::getline(passwdFile, line)) {
        // name:password:uid:gid:comment:home:shell
        std::vector<std::string> fields;
        size_t start = 0;
        while (true) {
            const auto colon = line.find(':', start);
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
        std::smatch match;
        std::smatch made;
        if (fields.size() < 7 || !std::regex_match(fields[0], match, pattern)) {
            continue;
        }
        std::optional<std::chrono::seconds> age;
        if (std::regex_match(fields[4], made, madeAt)) {
            age = std::chrono::duration_cast<std::chrono::seconds>(now) -
                  std::chrono::seconds(std::stoll(made[1].str()));
        } else if (fields[4] != kComment) {
            continue;
        }
        if (creatorRuns(static_cast<pid_t>(std::stol(match[1].str())), fields[5], age)) {
            continue;
        }
        leftovers.push_back({fields[0], static_cast<uid_t>(std::stoul(fields[2])), fields[5]});
    }
    for (const auto& leftover : leftovers) {
        // In the output of the program that removes it: an account removed
        // while its test still ran is told there by name.
        std::fprintf(stderr, "removing test user %s (home %s), left by a test program that has ended\n",
                     leftover.name.c_str(), leftover.home.c_str());
        removeLocked(leftover.name, leftover.uid);
        // SshdServer keeps its files next to the home folder.
        const auto slash = leftover.home.rfind('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string parent = leftover.home.substr(0, slash);
        const auto parentName = parent.substr(parent.rfind('/') + 1);
        if (parentName.rfind("wendar-sshd-", 0) == 0) {
            TemporaryDirectory::removeTree(parent);
        }
    }
}

} // namespace wendar::test
