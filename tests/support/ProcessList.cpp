/*
 * Reads /proc to list processes, each noted as a pid together with its start time, so a later
 * check can tell a process apart from a newer one that reuses its number. Every lookup scans /proc
 * again; nothing is cached between calls. The stop and kill functions signal only the processes
 * that still match their note, and stop gives them a grace period before SIGKILL. The namespace
 * check narrows a by-user listing to processes in this process's own PID and mount namespaces.
 */
#include "tests/support/ProcessList.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace wendar::test {

namespace {

// One row of a /proc scan: the identity, the parent pid and the real and effective user ids.
struct ProcessRecord {
    ProcessIdentity identity;
    pid_t parent = 0;
    uid_t realUser = 0;
    uid_t effectiveUser = 0;
};

// Returns nothing for a process that has gone, is a zombie, or whose files cannot be parsed.
std::optional<ProcessRecord> readRecord(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream statFile(base + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) {
        return std::nullopt;
    }
    // The command name (field 2) may hold spaces and parentheses; fields after
    // the last ')' are plain numbers: state ppid ... starttime is field 22.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    ProcessRecord record;
    record.identity.pid = pid;
    fields >> state >> record.parent;
    std::string skipped;
    // Skips fields 5 through 21 (17 fields), which leaves the stream at field 22, the start time.
    for (int field = 5; field < 22; ++field) {
        fields >> skipped;
    }
    fields >> record.identity.startTime;
    if (!fields || state == "Z") {
        return std::nullopt;
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The Uid line holds the real, effective, saved and filesystem ids in that order; only the
        // first two are read.
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            ids >> record.realUser >> record.effectiveUser;
            return record;
        }
    }
    return std::nullopt;
}

std::vector<ProcessRecord> allProcesses() {
    std::vector<ProcessRecord> result;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return result;
    }
    // Only all-digit names are processes: strtol has to consume the whole name, so "self" or
    // "123abc" are skipped. Processes that exit during the scan are dropped by readRecord.
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && end && *end == '\0') {
            if (auto record = readRecord(static_cast<pid_t>(pid))) {
                result.push_back(*record);
            }
        }
    }
    ::closedir(proc);
    return result;
}

} // namespace

// Builds a parent-to-children index from one scan and walks it with a stack. The result holds
// every descendant but not pid itself; processes started after the scan are missed.
std::vector<ProcessIdentity> ProcessList::descendantsOf(pid_t pid) {
    const auto processes = allProcesses();
    std::multimap<pid_t, ProcessIdentity> children;
    for (const auto& process : processes) {
        children.emplace(process.parent, process.identity);
    }
    std::vector<ProcessIdentity> result;
    std::vector<pid_t> pending{pid};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            result.push_back(it->second);
            pending.push_back(it->second.pid);
        }
    }
    return result;
}

namespace {

// The namespace of kind ("pid", "mnt") that process "self" or "<pid>" is in.
std::optional<std::pair<dev_t, ino_t>> namespaceOf(const std::string& process, const char* kind) {
    struct stat info {};
    // Two processes share a namespace when their ns links resolve to the same device and inode.
    if (::stat(("/proc/" + process + "/ns/" + kind).c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::make_pair(info.st_dev, info.st_ino);
}

// A user id is a number of this machine's password database only: a container or
// another namespace may run a stranger's processes under the same number. What
// our fixtures start runs in the test's own PID and mount namespaces.
bool sharesOurNamespaces(pid_t pid) {
    for (const char* kind : {"pid", "mnt"}) {
        const auto ours = namespaceOf("self", kind);
        // When our own namespace cannot be read, no process matches.
        if (!ours || namespaceOf(std::to_string(pid), kind) != ours) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<ProcessIdentity> ProcessList::ownedBy(uid_t uid) {
    std::vector<ProcessIdentity> result;
    for (const auto& process : allProcesses()) {
        if ((process.realUser == uid || process.effectiveUser == uid) && sharesOurNamespaces(process.identity.pid)) {
            result.push_back(process.identity);
        }
    }
    return result;
}

// Unlike ownedBy, this keeps processes in any namespace, including other containers' processes
// under the same user id.
std::vector<ProcessIdentity> ProcessList::seenOwnedBy(uid_t uid) {
    std::vector<ProcessIdentity> result;
    for (const auto& process : allProcesses()) {
        if (process.realUser == uid || process.effectiveUser == uid) {
            result.push_back(process.identity);
        }
    }
    return result;
}

bool ProcessList::stillRuns(const ProcessIdentity& process) {
    const auto now = readRecord(process.pid);
    // Matches only when the pid still exists and its start time is the noted one; a reused pid
    // fails.
    return now && now->identity == process;
}

namespace {

// Signals only processes that are still the ones noted; returns how many were.
int signalEach(const std::vector<ProcessIdentity>& processes, int signalNumber) {
    int signalled = 0;
    for (const auto& process : processes) {
        if (ProcessList::stillRuns(process)) {
            ::kill(process.pid, signalNumber);
            // Counts every process that still ran when checked, even if the kill call itself
            // fails.
            ++signalled;
        }
    }
    return signalled;
}

} // namespace

void ProcessList::kill(const std::vector<ProcessIdentity>& processes) {
    signalEach(processes, SIGKILL);
}

void ProcessList::stop(const std::vector<ProcessIdentity>& processes, std::chrono::milliseconds grace) {
    // When none of them still runs there is nothing to wait for.
    if (signalEach(processes, SIGTERM) == 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until all have gone or the grace period ends; whatever still runs then
    // gets SIGKILL, and processes already gone are skipped by signalEach.
    while (std::chrono::steady_clock::now() < deadline) {
        bool anyLeft = false;
        for (const auto& process : processes) {
            anyLeft = anyLeft || stillRuns(process);
        }
        if (!anyLeft) {
            return;
        }
        ::usleep(10 * 1000);
    }
    signalEach(processes, SIGKILL);
}

void ProcessList::killAllOwnedBy(uid_t uid) {
    if (uid == 0) {
        return; // never root's processes
    }
    // Lists again each round, since processes may start new ones between listing and killing; it
    // stops after 50 rounds about 10 ms apart, even if some remain.
    for (int round = 0; round < 50; ++round) {
        const auto processes = ownedBy(uid);
        if (processes.empty()) {
            return;
        }
        kill(processes);
        ::usleep(10 * 1000);
    }
}

bool ProcessList::waitUntilReaped(pid_t pid) {
    for (int i = 0; i < 600; ++i) {
        // A zombie still has its /proc entry, so the entry vanishes only once the parent has
        // reaped it; 600 checks 100 ms apart give up after about a minute.
        if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::size_t ProcessList::threadCount(pid_t pid) {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            // Skips the "." and ".." entries; a process that has gone yields 0.
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(tasks);
    }
    return count;
}

} // namespace wendar::test
