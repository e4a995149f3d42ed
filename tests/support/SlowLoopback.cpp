/*
 * Shapes the loopback of the program's own network namespace by running tc and ip through
 * ChildProcess. slowLoopbackMissing checks that namespace and its whole-loopback token bucket, and
 * startSocketsWithReceiveBuffer raises the namespace's default TCP receive buffer. The byte
 * counters sum the send queues that tcpConnections reports. SlowLinkOnPort swaps the bucket for an
 * htb tree: class 1:1 at 10gbit takes everything by default, leaf 1:10 takes packets to the port
 * and 1:20 packets from it, and with queueOutsideTheSender the first direction instead passes
 * through an ifb device fed from lo's ingress. lift and cut rework those leaves; the destructor,
 * or the constructor's catch, puts back the bucket and the plain routes.
 */
#include "tests/support/SlowLoopback.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TcpConnections.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace wendar::test {

namespace {

// Returns the text of the /proc/<process>/ns/net link, which identifies the namespace, or an empty
// string when it cannot be read; readlink writes no terminator, so its length builds the string.
std::string namespaceOf(const std::string& process) {
    char target[PATH_MAX] = {};
    const ssize_t length = ::readlink(("/proc/" + process + "/ns/net").c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

// Every tc step that must succeed goes through here: a non-zero exit throws with the whole command
// and its output.
void shape(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"tc"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ChildProcess::Result result = ChildProcess::run(command, {}, "");
    if (result.exitStatus != 0) {
        throw std::runtime_error("the loopback cannot be shaped: " + ChildProcess::describe(command) + ": " +
                                 result.standardOutput + result.standardError);
    }
}

// The loopback's own routes (as the kernel makes them), with a congestion
// control for the connections made on them or, with none, the machine's.
// Returns what went wrong, or nothing.
std::optional<std::string> routeLoopback(const std::optional<std::string>& congestionControl) {
    // Both the /8 network and the single address get the route; "replace" rewrites an existing one
    // in place, so calling again with another congestion control, or with none, swaps it.
    for (const char* destination : {"127.0.0.0/8", "127.0.0.1"}) {
        std::vector<std::string> command = {"ip",    "route", "replace", "local", destination, "dev", "lo",
                                            "table", "local", "proto",   "kernel", "scope",    "host", "src",
                                            "127.0.0.1"};
        if (congestionControl) {
            // congctl is appended only when given, so a call with nullopt writes the routes
            // without it and the machine's default applies again.
            command.insert(command.end(), {"congctl", *congestionControl});
        }
        const ChildProcess::Result result = ChildProcess::run(command, {}, "");
        if (result.exitStatus != 0) {
            return "the loopback's route cannot be set: " + ChildProcess::describe(command) + ": " +
                   result.standardOutput + result.standardError;
        }
    }
    return std::nullopt;
}

// Where the packets toward the port wait when their queue is outside the
// sender: the loopback hands them over on its way in (the sender's kernel no
// longer counts them as its own by then), and they come back once through.
constexpr const char* outsideQueueDevice = "wendar-uplink";

// Exit statuses are ignored: this also runs from the constructor's catch, where the ingress qdisc
// or the device may not exist yet. Deleting the ingress qdisc takes its redirect filter with it.
void removeOutsideQueue() {
    ChildProcess::run({"tc", "qdisc", "del", "dev", "lo", "ingress"}, {}, "");
    ChildProcess::run({"ip", "link", "del", outsideQueueDevice}, {}, "");
}

// As support/in-own-slow-loopback.sh limits it.
void limitWholeLoopback() {
    // "replace" on the root swaps out a whole htb tree (classes, leaves, filters) in one step for
    // the bucket that slowLoopbackMissing looks for.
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
    // Fails when the own namespace cannot be read, when the variable is unset, or when it names a
    // different namespace.
    if (namespaceOf("self").empty() || made == nullptr || namespaceOf("self") != made) {
        return "no network namespace of its own (no right to make one?)";
    }
    const ChildProcess::Result shown = ChildProcess::run({"tc", "qdisc", "show", "dev", "lo"}, {}, "");
    // Only the text of tc's listing is checked, where the rate set as "1mbit" shows up as "1Mbit".
    if (shown.standardOutput.find("tbf") == std::string::npos ||
        shown.standardOutput.find("rate 1Mbit") == std::string::npos) {
        return "its loopback is not limited to 1 Mbit/s: " + shown.standardOutput + shown.standardError;
    }
    return std::nullopt;
}

void startSocketsWithReceiveBuffer(size_t bytes) {
    if (slowLoopbackMissing()) {
        throw std::runtime_error("not in a network namespace of the program's own");
    }
    // "least default most": the namespace's own (it goes with the program).
    const char* const path = "/proc/sys/net/ipv4/tcp_rmem";
    std::string least, usual, most;
    std::ifstream(path) >> least >> usual >> most;
    std::ofstream file(path);
    // Only the middle value changes, and only upward: with "4096 131072 6291456" and bytes 1000000
    // it writes "4096 1000000 6291456", while bytes 65536 keeps 131072. An empty middle counts as
    // 0, so bytes is written.
    file << least << ' ' << std::max<size_t>(bytes, std::stoul(usual.empty() ? "0" : usual)) << ' ' << most << '\n';
    file.flush();
    // An empty maximum means the three values were not all read; the stream state catches a
    // rejected write.
    if (most.empty() || !file) {
        throw std::runtime_error(std::string("the receive buffers cannot be set in ") + path);
    }
}

namespace {

// Counts the send queues of the connections whose remote end is the port, that is the sides that
// send toward it; establishedOnly keeps state 1 alone.
size_t loopbackBytesTowards(int port, bool establishedOnly) {
    size_t queued = 0;
    for (const TcpConnection& connection : tcpConnections()) {
        if (connection.remotePort == port && (!establishedOnly || connection.state == 1)) {
            queued += connection.sendQueue;
        }
    }
    return queued;
}

} // namespace

size_t loopbackBytesQueuedTowards(int port) {
    return loopbackBytesTowards(port, true);
}

size_t loopbackBytesLeftTowards(int port) {
    return loopbackBytesTowards(port, false);
}

// A function-try-block: a throw from any step below reaches the catch, which tears down whatever
// part of the shaping was made.
SlowLinkOnPort::SlowLinkOnPort(int port, SlowLinkShape linkShape) try {
    const std::string number = std::to_string(port);
    if (linkShape.congestionControl) {
        if (auto failure = routeLoopback(linkShape.congestionControl)) {
            throw std::runtime_error(*failure);
        }
    }
    // Recorded so the destructor rewrites the routes only when this constructor changed them.
    congestionControlSet_ = linkShape.congestionControl.has_value();
    const std::string rate = linkShape.rate.value_or("1mbit");
    // With a byte size each queue is a tbf at the link's rate holding that many bytes; without, a
    // 40-packet pfifo whose rate comes from the htb class above it.
    const std::vector<std::string> queue =
        linkShape.queueBytes ? std::vector<std::string>{"tbf", "rate", rate, "burst", "32kbit", "limit",
                                                        std::to_string(*linkShape.queueBytes)}
                             : std::vector<std::string>{"pfifo", "limit", "40"};
    // Unclassified traffic falls to class 1:1 at 10gbit, so everything but the port's connections
    // goes at full speed.
    shape({"qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"});
    shape({"class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit", "quantum",
           "200000"});
    queueOutsideTheSender_ = linkShape.queueOutsideTheSender;
    queueBytes_ = linkShape.queueBytes.value_or(0);
    if (queueOutsideTheSender_) {
        // The ifb root is the only limit on that path, with no htb class above it, so it must be
        // the tbf that a byte size gives.
        if (!linkShape.queueBytes) {
            throw std::runtime_error("a queue outside the sender needs its size in bytes");
        }
        const ChildProcess::Result made =
            ChildProcess::run({"ip", "link", "add", outsideQueueDevice, "type", "ifb"}, {}, "");
        if (made.exitStatus != 0) {
            throw std::runtime_error("no device for a queue outside the sender (ifb): " + made.standardError);
        }
        ChildProcess::checkedOutput({"ip", "link", "set", outsideQueueDevice, "up"});
        std::vector<std::string> root = {"qdisc", "add", "dev", outsideQueueDevice, "root"};
        root.insert(root.end(), queue.begin(), queue.end());
        shape(root);
        // Packets arriving on lo pass the ingress qdisc (handle ffff:), where the filter below
        // redirects those to the port into the ifb device's queue.
        shape({"qdisc", "add", "dev", "lo", "handle", "ffff:", "ingress"});
        shape({"filter", "add", "dev", "lo", "parent", "ffff:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
               "dport", number, "0xffff", "action", "mirred", "egress", "redirect", "dev", outsideQueueDevice});
    }
    // Leaf 1:10 matches the destination port (toward the server), 1:20 the source port (back from
    // it). With the outside queue the first direction is already held on ingress, so only 1:20 is
    // made.
    for (const auto& [direction, leaf] : {std::pair{"dport", "10"}, std::pair{"sport", "20"}}) {
        if (queueOutsideTheSender_ && std::string(direction) == "dport") {
            continue;
        }
        shape({"class", "add", "dev", "lo", "parent", "1:", "classid", std::string("1:") + leaf, "htb", "rate",
               rate});
        std::vector<std::string> leafQueue = {"qdisc", "add", "dev", "lo", "parent", std::string("1:") + leaf};
        leafQueue.insert(leafQueue.end(), queue.begin(), queue.end());
        shape(leafQueue);
        // The u32 match compares the full 16-bit port (mask 0xffff) and sends matches to the leaf
        // named by flowid.
        shape({"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
               direction, number, "0xffff", "flowid", std::string("1:") + leaf});
    }
} catch (...) {
    // Runs whether or not each part exists; the routes are rewritten without congctl even when
    // none was set, and the rethrow keeps the original error.
    removeOutsideQueue();
    limitWholeLoopback();
    routeLoopback(std::nullopt);
    throw;
}

void SlowLinkOnPort::lift() {
    if (lifted_) {
        return;
    }
    // Set first, so a second call, or one after a throw part-way through, does nothing.
    lifted_ = true;
    if (cut_) {
        // After a cut the queues hold nothing worth delivering, so deleting the root leaves lo
        // with no shaping until the destructor restores the bucket.
        shape({"qdisc", "del", "dev", "lo", "root"});
        if (queueOutsideTheSender_) {
            removeOutsideQueue(); // its queue drops everything since the cut
        }
        return;
    }
    // What waits in the queues crosses at once, as new packets do: dropped,
    // it would wait for its retransmission, seconds behind a deep queue.
    const std::string fast[] = {"rate", "10gbit", "burst", "10mb", "limit", std::to_string(queueBytes_)};
    for (const char* leaf : {"1:10", "1:20"}) {
        if (queueOutsideTheSender_ && std::string(leaf) == "1:10") {
            continue;
        }
        shape({"class", "change", "dev", "lo", "parent", "1:", "classid", leaf, "htb", "rate", "10gbit", "quantum",
               "200000"});
        // Only a tbf leaf can take these parameters; a pfifo leaf drains once its class is raised.
        if (queueBytes_ > 0) {
            std::vector<std::string> change = {"qdisc", "change", "dev", "lo", "parent", leaf, "tbf"};
            change.insert(change.end(), std::begin(fast), std::end(fast));
            shape(change);
        }
    }
    // The ifb root is always a tbf, since the constructor demands a byte size for it.
    if (queueOutsideTheSender_) {
        std::vector<std::string> change = {"qdisc", "change", "dev", outsideQueueDevice, "root", "tbf"};
        change.insert(change.end(), std::begin(fast), std::end(fast));
        shape(change);
    }
}

void SlowLinkOnPort::cut() {
    cut_ = true;
    for (const char* leaf : {"1:10", "1:20"}) {
        if (queueOutsideTheSender_ && std::string(leaf) == "1:10") {
            // A pfifo of limit 0 admits no packet, so the redirected direction drops everything,
            // including what the old queue held.
            shape({"qdisc", "replace", "dev", outsideQueueDevice, "root", "pfifo", "limit", "0"});
            continue;
        }
        // Deleting and adding puts a new empty queue under the class, discarding what the old one
        // held.
        shape({"qdisc", "del", "dev", "lo", "parent", leaf});
        shape({"qdisc", "add", "dev", "lo", "parent", leaf, "pfifo", "limit", "0"});
    }
}

SlowLinkOnPort::~SlowLinkOnPort() {
    // The ifb device exists only with the outside queue; the bucket always comes back, and the
    // routes only when congestionControlSet_ says they were changed.
    if (queueOutsideTheSender_) {
        removeOutsideQueue();
    }
    limitWholeLoopback();
    if (congestionControlSet_) {
        routeLoopback(std::nullopt);
    }
}

} // namespace wendar::test
