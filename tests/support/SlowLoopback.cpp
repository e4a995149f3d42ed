#include "tests/support/SlowLoopback.h"

#include "tests/support/ChildProcess.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar::test {

namespace {

std::string namespaceOf(const std::string& process) {
    char target[PATH_MAX] = {};
    const ssize_t length = ::readlink(("/proc/" + process + "/ns/net").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

void shape(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"tc"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ChildProcess::Result result = ChildProcess::run(command, {}, "");
    if (result.exitStatus != 0) {
        throw std::runtime_error("the loopback cannot be shaped: " + ChildProcess::describe(command) + ": " +
                                 result.standardOutput + result.standardError);
    }
}

// As support/in-own-slow-loopback.sh limits it.
void limitWholeLoopback() {
    ChildProcess::run({"tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", "1mbit", "burst", "32kbit",
                       "latency", "400ms"},
                      {}, "");
}

} // namespace

std::optional<std::string> slowLoopbackMissing() {
    // The namespace that in-own-slow-loopback.sh made: the program's own PID
    // namespace (run-test-program.sh) has no process of the machine's to
    // compare with.
    const char* made = std::getenv("WENDAR_SLOW_LOOPBACK_NAMESPACE");
    if (namespaceOf("self").empty() || made == nullptr || namespaceOf("self") != made) {
        return "no network namespace of its own (no right to make one?)";
    }
    const ChildProcess::Result shown = ChildProcess::run({"tc", "qdisc", "show", "dev", "lo"}, {}, "");
    if (shown.standardOutput.find("tbf") == std::string::npos ||
        shown.standardOutput.find("rate 1Mbit") == std::string::npos) {
        return "its loopback is not limited to 1 Mbit/s: " + shown.standardOutput + shown.standardError;
    }
    return std::nullopt;
}

size_t loopbackBytesQueuedTowards(int port) {
    // Lines of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", the
    // addresses as hex "address:port", the queues as hex counts.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t queued = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port ||
            state != "01") { // established
            continue;
        }
        queued += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return queued;
}

SlowLinkOnPort::SlowLinkOnPort(int port) try {
    const std::string number = std::to_string(port);
    shape({"qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"});
    shape({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit", "quantum",
           "200000"});
    for (const auto& [direction, leaf] : {std::pair{"dport", "10"}, std::pair{"sport", "20"}}) {
        shape({"class", "add", "dev", "lo", "parent", "1:", "classid", std::string("1:") + leaf, "htb", "rate",
               "1mbit"});
        shape({"qdisc", "add", "dev", "lo", "parent", std::string("1:") + leaf, "pfifo", "limit", "40"});
        shape({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
               direction, number, "0xffff", "flowid", std::string("1:") + leaf});
    }
} catch (...) {
    limitWholeLoopback();
    throw;
}

void SlowLinkOnPort::lift() {
    shape({"qdisc", "del", "dev", "lo", "root"});
}

SlowLinkOnPort::~SlowLinkOnPort() {
    limitWholeLoopback();
}

} // namespace wendar::test
