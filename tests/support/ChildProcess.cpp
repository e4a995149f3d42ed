/*
 * Starts a program in its own process group, and lets a test feed, read and end it. The child's
 * exit is noted with waitid and WNOWAIT, so it stays a zombie and its pid cannot be reused until
 * stop() kills the rest of the group and reaps it. readLine keeps unread stdout in stdoutBuffer_,
 * and readAllStdout empties that buffer too. run polls all three pipes together, so a full pipe in
 * either direction cannot stall it.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace wendar::test {

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// A normal exit gives its code. Death by a signal gives 128 plus the signal number, so SIGKILL (9)
// gives 137.
int exitStatusFrom(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return info.si_status;
    }
    return 128 + info.si_status;
}

// Makes EPIPE an error instead of a process-wide SIGPIPE for one write.
class SigpipeBlocker {
public:
    // Records whether SIGPIPE was already pending before blocking it, so the destructor never
    // takes away a signal this write did not cause.
    SigpipeBlocker() {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
    }
    // A SIGPIPE raised while blocked stays pending. It is taken off with a zero-timeout
    // sigtimedwait before the old mask returns, because unblocking would otherwise deliver it.
    ~SigpipeBlocker() {
        if (raised_ && !wasPending_) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const struct timespec zero {};
            sigtimedwait(&pipeOnly, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void noteEpipe() { raised_ = true; }

private:
    sigset_t previous_;
    bool wasPending_ = false;
    bool raised_ = false;
};

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments)
    : ChildProcess(std::move(arguments), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> arguments, Options options)
    : arguments_(std::move(arguments)) {
    if (arguments_.empty()) {
        throw std::invalid_argument("ChildProcess needs a program");
    }
    start(options);
}

ChildProcess::~ChildProcess() {
    try {
        stop();
    } catch (...) {
        // A destructor must not throw; stop() only throws on impossible errors.
    }
    closeDescriptor(stdin_);
    closeDescriptor(stdout_);
    closeDescriptor(stderr_);
    closeDescriptor(pidfd_);
}

void ChildProcess::closeDescriptor(int& descriptor) {
    // Resets the descriptor to -1, which the other methods read as "not a pipe" or "ended". This
    // also makes a second close do nothing.
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

void ChildProcess::writeToStdin(std::string_view data) {
    if (stdin_ < 0) {
        throw std::logic_error("stdin of " + describe(arguments_) + " is not a pipe");
    }
    // Lives across the whole loop, so an EPIPE on any write becomes an exception and does not end
    // the test with SIGPIPE.
    SigpipeBlocker blocker;
    while (!data.empty()) {
        const ssize_t written = ::write(stdin_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE) {
                blocker.noteEpipe();
            }
            throw systemError("cannot write to " + describe(arguments_));
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
}

void ChildProcess::closeStdin() {
    closeDescriptor(stdin_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    // Throws only for a stream that was never a pipe; a closed stdout is still read while buffered
    // text or the end mark remains.
    if (stdout_ < 0 && stdoutBuffer_.empty() && !stdoutEnded_) {
        throw std::logic_error("stdout of " + describe(arguments_) + " is not a pipe");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // A full line already buffered is returned before polling, so several lines from one chunk
        // come out one call each.
        const auto newline = stdoutBuffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stdoutBuffer_.substr(0, newline);
            stdoutBuffer_.erase(0, newline + 1);
            return line;
        }
        if (stdoutEnded_) {
            if (stdoutBuffer_.empty()) {
                return std::nullopt;
            }
            // At end of file, a last line without a newline is returned whole, and the next call
            // returns nullopt.
            return std::exchange(stdoutBuffer_, std::string());
        }
        // All passes share one deadline, so partial reads do not extend the timeout. A passed
        // deadline polls for 0 ms, which throws unless data is already waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd watch {
            stdout_, POLLIN, 0
        };
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            throw std::runtime_error("no line from " + describe(arguments_) + " within " +
                                     std::to_string(timeout.count()) + " ms (so far: \"" + stdoutBuffer_ +
                                     "\")");
        }
        char chunk[4096];
        const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both end the stream.
        if (got <= 0) {
            stdoutEnded_ = true;
            closeDescriptor(stdout_);
        } else {
            stdoutBuffer_.append(chunk, static_cast<size_t>(got));
        }
    }
}

namespace {

// Blocks until every holder of the write end has closed it.
std::string readToEnd(int descriptor) {
    std::string result;
    char chunk[4096];
    while (true) {
        const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return result;
        }
        result.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

std::string ChildProcess::readAllStdout() {
    // Text already buffered by readLine comes first, so mixing the two calls loses nothing.
    std::string result = std::exchange(stdoutBuffer_, std::string());
    if (stdout_ >= 0) {
        result += readToEnd(stdout_);
        closeDescriptor(stdout_);
    }
    stdoutEnded_ = true;
    return result;
}

std::string ChildProcess::readAllStderr() {
    if (stderr_ < 0) {
        return {};
    }
    std::string result = readToEnd(stderr_);
    closeDescriptor(stderr_);
    return result;
}

void ChildProcess::noteExit(bool block) {
    if (pid_ < 0 || exitStatus_) {
        return;
    }
    // WNOWAIT leaves the child a zombie: its pid, and so its process group id,
    // cannot be reused until stop() has killed what is left of the group.
    siginfo_t info{};
    // With WNOHANG, waitid returns 0 at once while the child still runs and leaves info untouched.
    // The si_pid check below tells that case apart, since info was zeroed.
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, options);
    } while (result < 0 && errno == EINTR);
    if (result == 0 && info.si_pid == pid_) {
        exitStatus_ = exitStatusFrom(info);
    }
}

bool ChildProcess::isRunning() {
    return !exitStatusIfExited().has_value();
}

std::optional<int> ChildProcess::exitStatusIfExited() {
    noteExit(false);
    return exitStatus_;
}

int ChildProcess::wait() {
    noteExit(true);
    return exitStatus_.value_or(-1);
}

// An ended program returns at once. A pid_ of -1 returns nullopt without waiting.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    noteExit(false);
    if (exitStatus_ || pid_ < 0) {
        return exitStatus_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exitStatus_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // A pidfd becomes readable when the process exits, so poll wakes at once. Without one, the
        // status is checked every 10 ms.
        if (pidfd_ >= 0) {
            struct pollfd watch {
                pidfd_, POLLIN, 0
            };
            ::poll(&watch, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
        }
        noteExit(false);
    }
    return exitStatus_;
}

void ChildProcess::signalGroup(int signalNumber) {
    // After reaping, the pid may belong to an unrelated process, so no signal is sent.
    if (pid_ < 0 || reaped_) {
        return;
    }
    ::kill(-pid_, signalNumber);
    if (!exitStatus_) {
        ::kill(pid_, signalNumber); // in case the program left our group
    }
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0 || reaped_) {
        return exitStatus_.value_or(-1);
    }
    // An ended program skips SIGTERM and the grace period; a program still running after grace
    // gets SIGKILL.
    if (!exitStatusIfExited()) {
        signalGroup(SIGTERM);
        if (!waitFor(grace)) {
            signalGroup(SIGKILL);
            wait();
        }
    }
    // Whatever the program left running in its group goes too.
    ::kill(-pid_, SIGKILL);
    int status;
    // The only real reap: it frees the zombie that WNOWAIT left. After that the pid may be reused,
    // which reaped_ guards against.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    closeDescriptor(pidfd_);
    return exitStatus_.value_or(-1);
}

ChildProcess::Result ChildProcess::run(std::vector<std::string> arguments, Options options,
                                       std::string_view input) {
    // All three streams are forced to pipes whatever the caller asked, because the loop below
    // reads and writes them.
    options.standardInput = Stream::pipe;
    options.standardOutput = Stream::pipe;
    options.standardError = Stream::pipe;
    options.stderrToStdout = false;
    ChildProcess child(std::move(arguments), std::move(options));

    Result result;
    SigpipeBlocker blocker;
    // Empty input closes stdin at once, so the program sees end of file.
    if (input.empty()) {
        child.closeStdin();
    } else {
        // Never block on a program that stops reading while its output waits.
        ::fcntl(child.stdin_, F_SETFL, ::fcntl(child.stdin_, F_GETFL) | O_NONBLOCK);
    }
    // Runs until stdin is closed and both outputs reach end of file. Serving all three in one poll
    // keeps a program that writes before it has read all its input from deadlocking.
    while (child.stdin_ >= 0 || child.stdout_ >= 0 || child.stderr_ >= 0) {
        struct pollfd watches[3];
        int count = 0;
        if (child.stdin_ >= 0) {
            watches[count++] = {child.stdin_, POLLOUT, 0};
        }
        if (child.stdout_ >= 0) {
            watches[count++] = {child.stdout_, POLLIN, 0};
        }
        if (child.stderr_ >= 0) {
            watches[count++] = {child.stderr_, POLLIN, 0};
        }
        if (::poll(watches, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw systemError("poll");
        }
        for (int index = 0; index < count; ++index) {
            if (watches[index].revents == 0) {
                continue;
            }
            const int descriptor = watches[index].fd;
            if (descriptor == child.stdin_) {
                // Writes at most 64 KiB per POLLOUT. On the non-blocking pipe a partial write is
                // normal.
                const size_t piece = std::min<size_t>(input.size(), 65536);
                const ssize_t written = ::write(descriptor, input.data(), piece);
                if (written < 0 && errno == EPIPE) {
                    blocker.noteEpipe();
                }
                // EAGAIN and EINTR retry on the next poll. Any other error, EPIPE included, drops
                // the rest of the input.
                if (written < 0 && errno != EINTR && errno != EAGAIN) {
                    child.closeStdin(); // the program stopped reading
                } else if (written > 0) {
                    input.remove_prefix(static_cast<size_t>(written));
                    if (input.empty()) {
                        child.closeStdin();
                    }
                }
                continue;
            }
            char chunk[65536];
            const ssize_t got = ::read(descriptor, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            std::string& target = descriptor == child.stdout_ ? result.standardOutput : result.standardError;
            if (got <= 0) {
                child.closeDescriptor(descriptor == child.stdout_ ? child.stdout_ : child.stderr_);
            } else {
                target.append(chunk, static_cast<size_t>(got));
            }
        }
    }
    // With all pipes closed, wait blocks only until the child exits. stop then kills what remains
    // of its group and reaps it.
    result.exitStatus = child.wait();
    child.stop();
    return result;
}

std::string ChildProcess::checkedOutput(std::vector<std::string> arguments, Options options,
                                        std::string_view input) {
    // arguments is passed by value here, so it is copied and stays available for the error
    // message.
    Result result = run(arguments, std::move(options), input);
    if (result.exitStatus != 0) {
        throw std::runtime_error(describe(arguments) + " failed with status " +
                                 std::to_string(result.exitStatus) + ": " + result.standardError);
    }
    return std::move(result.standardOutput);
}

std::string ChildProcess::describe(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        // An empty argument, or one holding a space, quote or shell character, is single-quoted.
        // An inner quote is closed and reopened, so it's prints as 'it'\''s'.
        const bool plain =
            !argument.empty() && argument.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        if (plain) {
            text += argument;
        } else {
            text += '\'';
            for (char c : argument) {
                if (c == '\'') {
                    text += "'\\''";
                } else {
                    text += c;
                }
            }
            text += '\'';
        }
    }
    return text;
}

} // namespace wendar::test
