/*
 * Starts a dbus-daemon on a socket in a fresh temporary folder, from a configuration written
 * there, and reads its address from a pipe. Construction writes the configuration, starts the
 * daemon, waits up to 30 seconds for the address and only then sets DBUS_SESSION_BUS_ADDRESS.
 * Destruction runs in reverse: the variable comes back first, then the daemon and the services it
 * activated stop, and the folder, which holds the socket, the configuration and the log, goes
 * last. The log file collects both output streams of the daemon and of the services it starts.
 */
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/FileContents.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessList.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar::test {

namespace {

// Escapes only the characters that could end or break element text, so a folder name such as "a&b"
// still yields well-formed XML; the value is used only between tags, never in an attribute.
std::string escapeXml(const std::string& text) {
    std::string result;
    for (char c : text) {
        switch (c) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// Reads up to the first newline; empty when the writer closed or nothing came
// within the timeout.
std::string readFirstLine(int descriptor, std::chrono::milliseconds timeout) {
    // Reads one byte at a time, so it returns at the first newline without taking in any more of
    // what the writer sent.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        struct pollfd watch {
            descriptor, POLLIN, 0
        };
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        // A signal during the wait only restarts the loop; the deadline is measured again, so the
        // total wait still ends at the timeout.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the timeout ran out; a negative result other than EINTR is an error; either
        // one gives up.
        if (ready <= 0) {
            return {};
        }
        char c;
        const ssize_t got = ::read(descriptor, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means every write end is closed: the daemon exited before it printed an
        // address.
        if (got <= 0) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

} // namespace

std::string PrivateSessionBus::defaultServiceDirectory() {
    if (const char* build = std::getenv("WENDAR_BUILD_DIR"); build && *build) {
        return std::string(build) + "/dbus-services";
    }
    char executable[4096];
    // Keeps one byte free, since readlink does not add a terminator; the length it returns is used
    // instead.
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(executable, static_cast<size_t>(length));
    // Drops the last two path parts: /b/tests/foo becomes /b/tests, then /b, giving
    // /b/dbus-services. A path such as /foo reaches slash 0 on the first round and gives an empty
    // result, which leaves the configuration with no service folder at all.
    for (int level = 0; level < 2; ++level) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return {};
        }
        path.resize(slash);
    }
    return path + "/dbus-services";
}

PrivateSessionBus::PrivateSessionBus(std::string serviceDirectory, Callers callers)
    : serviceDirectory_(std::move(serviceDirectory)),
      folder_(std::make_unique<TemporaryDirectory>("wendar-bus-")) {
    // The socket lies in this folder, so other users can reach it only when the folder is open to
    // them; the bus policy below admits them as well.
    if (callers == Callers::everyUser && ::chmod(folder_->path().c_str(), 0755) != 0) {
        throw std::runtime_error("cannot open " + folder_->path() + " to other users");
    }
    const std::string config = folder_->file("session.conf");
    {
        std::ofstream file(config);
        file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <keep_umask/>\n"
                "  <listen>unix:dir="
             << escapeXml(folder_->path()) << "</listen>\n"
             << "  <auth>EXTERNAL</auth>\n";
        if (!serviceDirectory_.empty()) {
            file << "  <servicedir>" << escapeXml(serviceDirectory_) << "</servicedir>\n";
        }
        file << "  <policy context=\"default\">\n"
             << (callers == Callers::everyUser ? "    <allow user=\"*\"/>\n" : "")
             << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n";
        // Flushing inside the block surfaces a failed write before the daemon reads a half-written
        // configuration.
        if (!file.flush()) {
            throw std::runtime_error("cannot write " + config);
        }
    }

    // The address comes on a pipe of its own: stdout belongs to the log, where
    // activated services write too, and nobody would drain a pipe there.
    int addressPipe[2];
    // Both ends close on exec, so no other child inherits them; the daemon is passed the write end
    // explicitly.
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    logPath_ = folder_->file("bus.log");
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::file;
    options.stdoutFile = logPath_;
    options.stderrToStdout = true;
    options.inheritDescriptors = {addressPipe[1]};
    try {
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                                     "--print-address=" + std::to_string(addressPipe[1])},
            options);
    } catch (...) {
        ::close(addressPipe[0]);
        ::close(addressPipe[1]);
        // The pipe belongs to this constructor until the daemon holds its end, so it is closed on
        // every failure path.
        throw;
    }
    ::close(addressPipe[1]);
    // The parent's copy of the write end is closed first: if the daemon dies, the read then ends
    // at once on end of file rather than waiting the whole 30 seconds.
    address_ = readFirstLine(addressPipe[0], std::chrono::seconds(30));
    ::close(addressPipe[0]);
    if (address_.empty()) {
        // The daemon is stopped before the folder and its log go away, so the message in the
        // exception can still quote the log.
        daemon_->stop();
        throw std::runtime_error("dbus-daemon did not start:\n" + log());
    }
    addressVariable_ = std::make_unique<ScopedEnvironmentVariable>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
    // The old address comes back before the daemon stops, so nothing started in between connects
    // to a dying bus.
    addressVariable_.reset();
    if (daemon_) {
        // Activated services may leave the daemon's process group.
        const auto services = ProcessList::descendantsOf(daemon_->pid());
        daemon_->stop();
        ProcessList::stop(services);
        daemon_.reset();
    }
    folder_.reset();
}

std::string PrivateSessionBus::log() const {
    return fileContents(logPath_);
}

// Asks the bus daemon itself through gdbus, so the answer is the process id that the bus recorded
// for the connection owning busName; a failing call surfaces through checkedOutput.
pid_t PrivateSessionBus::processOf(const std::string& busName) const {
    const std::string output = ChildProcess::checkedOutput(
        {"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", busName});
    // "(uint32 1234,)"
    return pid_t(std::stol(output.substr(output.find(' ') + 1)));
}

} // namespace wendar::test
