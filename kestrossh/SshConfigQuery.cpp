/*
 * Asks ssh -G for the effective client settings of one destination and turns its output into
 * HostKeySettings for a callback. The constructor spawns ssh with its output on a non-blocking
 * pipe, watches the pipe and arms a 10 s limit. handleReadable gathers output until end of stream,
 * tryReap polls for the exit status, and finish parses the output and calls done_. finished_ lets
 * finish run once, and any failure, overrun or timeout calls done_ with default settings. A
 * failure in the constructor is reported from a zero-delay timer, not from inside the constructor.
 */
#include "kestrossh/SshConfigQuery.h"

#include "kestrossh/DescriptorLimit.h"
#include "kestrossh/Log.h"
#include "shared/spawn/SpawnWithDescriptors.h"
#include "shared/sshconfig/SSHConfigOutputLines.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace wendar::kestrossh {

namespace {

constexpr auto queryTimeLimit = std::chrono::seconds(10);

std::string expandPath(const std::string& path, const std::string& home, const std::string& userName) {
    std::string result;
    size_t start = 0;
    // A leading ~ is replaced only when it stands alone or before a slash. ~user forms stay
    // literal and are then dropped as not absolute.
    if (path == "~" || path.rfind("~/", 0) == 0) {
        result = home;
        start = 1;
    }
    for (size_t i = start; i < path.size(); ++i) {
        // Tokens: %d is home, %u is the user, %% is a percent sign, and a % at the very end is
        // kept. With home /home/a and user a, ~/.ssh/kh_%u becomes /home/a/.ssh/kh_a.
        if (path[i] == '%' && i + 1 < path.size()) {
            char token = path[++i];
            if (token == 'd') {
                result += home;
            } else if (token == 'u') {
                result += userName;
            } else if (token == '%') {
                result += '%';
            } else {
                return {}; // a token we cannot expand: skip this file
            }
        } else {
            result += path[i];
        }
    }
    return result;
}

std::vector<std::string> expandedPaths(std::istringstream& values, const std::string& home,
                                       const std::string& userName) {
    std::vector<std::string> paths;
    std::string value;
    while (values >> value) {
        if (value == "none") {
            continue;
        }
        std::string path = expandPath(value, home, userName);
        // Only absolute paths are kept, which also drops the empty result of an unknown token.
        if (!path.empty() && path[0] == '/') {
            paths.push_back(path);
        }
    }
    return paths;
}

} // namespace

HostKeySettings parseSshDashG(const std::string& output, const std::string& home,
                              const std::string& userName) {
    HostKeySettings settings;
    for (const auto& [key, value] : sshConfigOutputLines(output)) {
        std::istringstream words(value);
        // Keys are compared in lower case, and a key seen again overwrites the earlier setting.
        if (key == "stricthostkeychecking") {
            std::string choice;
            words >> choice;
            if (choice == "false" || choice == "no" || choice == "off") {
                settings.unknownHostKeys = HostKeySettings::Unknown::accept;
            } else if (choice == "accept-new") {
                settings.unknownHostKeys = HostKeySettings::Unknown::acceptNew;
            } else {
                settings.unknownHostKeys = HostKeySettings::Unknown::refuse;
            }
        } else if (key == "hashknownhosts") {
            std::string choice;
            words >> choice;
            settings.hashKnownHosts = choice == "yes" || choice == "true";
        } else if (key == "userknownhostsfile") {
            settings.userKnownHostsFiles = expandedPaths(words, home, userName);
        } else if (key == "globalknownhostsfile") {
            settings.globalKnownHostsFiles = expandedPaths(words, home, userName);
        }
    }
    return settings;
}

SshConfigQuery::SshConfigQuery(EventLoop& loop, const std::string& host, int port, const std::string& user,
                               std::function<void(HostKeySettings)> done)
    : loop_(loop), done_(std::move(done)) {
    int fds[2];
    // O_NONBLOCK lets handleReadable read until EAGAIN without blocking the loop.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        logLine(std::string("cannot run ssh -G: pipe: ") + std::strerror(errno));
        // done_ is never called from inside the constructor; the failure is reported on a later
        // loop turn, once the owner holds the query.
        timeoutTimer_ = loop_.addTimer(std::chrono::milliseconds(0), [this] {
            timeoutTimer_ = 0;
            finish(false);
        });
        return;
    }
    pipe_ = fds[0];

    // "--" ends the options: the host can never be read as one.
    int result = 0;
    try {
        pid_ = spawnToolForOutput("ssh", {"ssh", "-G", "-p", std::to_string(port), "-l", user, "--", host}, fds[1],
                                  DescriptorLimit::original());
    } catch (const SpawnFailure& failure) {
        // The spawn error code is an errno value, given to strerror below.
        result = failure.code;
    }
    ::close(fds[1]);
    // The parent's copy of the write end is already closed, so the pipe ends once ssh's copies
    // close.
    if (result != 0) {
        pid_ = -1;
        logLine(std::string("cannot run ssh -G: ") + std::strerror(result));
        timeoutTimer_ = loop_.addTimer(std::chrono::milliseconds(0), [this] {
            timeoutTimer_ = 0;
            finish(false);
        });
        return;
    }
    watchId_ = loop_.watch(pipe_, POLLIN, [this](short) { handleReadable(); });
    timeoutTimer_ = loop_.addTimer(queryTimeLimit, [this] {
        timeoutTimer_ = 0;
        logLine("ssh -G took too long; using the default host key checks");
        finish(false);
    });
}

SshConfigQuery::~SshConfigQuery() {
    // Marked first, so no finish during destruction can call done_.
    finished_ = true;
    if (timeoutTimer_) {
        loop_.cancelTimer(timeoutTimer_);
    }
    if (reapTimer_) {
        loop_.cancelTimer(reapTimer_);
    }
    stopChild();
}

void SshConfigQuery::handleReadable() {
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(pipe_, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<size_t>(n));
            // Output over 1 MiB ends the query with default settings, and finish kills ssh.
            if (output_.size() > 1024 * 1024) {
                finish(false);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // No more data for now; the next readable event resumes reading.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // n == 0 is end of stream, and any other error ends reading the same way.
        break; // end of output
    }
    loop_.unwatch(watchId_);
    watchId_ = 0;
    // ssh has closed its output; collect its status without blocking.
    tryReap();
}

void SshConfigQuery::tryReap() {
    reapTimer_ = 0;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ssh may still be running after closing its output, so its status is polled every 5 ms
    // instead of waiting in the loop.
    if (r == 0) {
        reapTimer_ = loop_.addTimer(std::chrono::milliseconds(5), [this] { tryReap(); });
        return;
    }
    // Only an exit status of 0 lets the output be used.
    bool ok = r == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    if (!ok) {
        logLine("ssh -G failed; using the default host key checks");
    }
    finish(ok);
}

void SshConfigQuery::finish(bool useOutput) {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (timeoutTimer_) {
        loop_.cancelTimer(timeoutTimer_);
        timeoutTimer_ = 0;
    }
    stopChild();
    HostKeySettings settings;
    if (useOutput) {
        std::string home;
        std::string userName;
        if (passwd* entry = ::getpwuid(::getuid())) {
            home = entry->pw_dir ? entry->pw_dir : "";
            userName = entry->pw_name ? entry->pw_name : "";
        }
        settings = parseSshDashG(output_, home, userName);
    }
    // Moved to a local, so the callback stays alive even if it destroys the query and its done_
    // member.
    auto done = std::move(done_);
    done(std::move(settings)); // may destroy this query
}

void SshConfigQuery::stopChild() {
    if (watchId_) {
        loop_.unwatch(watchId_);
        watchId_ = 0;
    }
    if (pipe_ >= 0) {
        ::close(pipe_);
        pipe_ = -1;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // A blocking wait after SIGKILL, retried on EINTR, so the killed child is collected.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

} // namespace wendar::kestrossh
