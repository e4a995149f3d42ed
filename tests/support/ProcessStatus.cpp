#include "tests/support/ProcessStatus.h"

#include "tests/support/FileContents.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace wendar::test {

namespace {

// The fields of /proc/<pid>/stat after the command name, whose parentheses may
// hold spaces: the first is the state.
std::vector<std::string> statFields(pid_t pid) {
    const std::string text = fileContents("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    std::istringstream fields(text.substr(close + 1));
    return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

} // namespace

bool processAlive(pid_t pid) {
    const std::vector<std::string> fields = statFields(pid);
    // "Z": ended, not yet reaped; "X": ended and being reaped (a parent that
    // reaps at once shows it so, never as "Z"), its entry about to go.
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

long statusKilobytes(pid_t pid, const std::string& field) {
    std::istringstream lines(fileContents("/proc/" + std::to_string(pid) + "/status"));
    const std::string prefix = field + ":";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atol(line.c_str() + prefix.size());
        }
    }
    return -1;
}

long residentKilobytes(pid_t pid) {
    return statusKilobytes(pid, "VmRSS");
}

long cpuTicks(pid_t pid) {
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the state.
    const std::vector<std::string> fields = statFields(pid);
    return fields.size() > 12 ? std::atol(fields[11].c_str()) + std::atol(fields[12].c_str()) : -1;
}

std::optional<ProcessActivity> processActivity(pid_t pid) {
    ProcessActivity activity;
    std::error_code error;
    std::filesystem::directory_iterator threads("/proc/" + std::to_string(pid) + "/task", error);
    if (error) {
        return std::nullopt;
    }
    bool any = false;
    for (const auto& thread : threads) {
        // Nanoseconds on a CPU and waiting for one, then the count of turns on a CPU.
        long long onCpu = -1;
        long long waiting = -1;
        if (!(std::ifstream(thread.path() / "schedstat") >> onCpu >> waiting)) {
            continue; // ended meanwhile
        }
        activity.runnable += std::chrono::nanoseconds(onCpu + waiting);
        std::istringstream lines(fileContents(thread.path() / "status"));
        const std::string prefix = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) {
                activity.wakeUps += std::atol(line.c_str() + prefix.size());
            }
        }
        any = true;
    }
    return any ? std::optional(activity) : std::nullopt;
}

} // namespace wendar::test
