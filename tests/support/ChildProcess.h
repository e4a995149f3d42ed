#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendar::test {

// How ChildProcess starts a program.
struct ChildProcessOptions {
    // Where a standard stream of the child goes.
    enum class Stream {
        inherit, // the test process's own stream
        pipe,    // a pipe the test reads (stdout/stderr) or writes (stdin)
        null,    // /dev/null
        file,    // appended to stdoutFile / stderrFile (not for stdin)
    };

    // Added to (or replacing) the test process's environment.
    std::vector<std::pair<std::string, std::string>> setEnvironment;
    // Removed from the environment the child sees.
    std::vector<std::string> unsetEnvironment;
    // Empty: the test process's working directory.
    std::string workingDirectory;
    Stream standardInput = Stream::null; // inherit, pipe or null
    Stream standardOutput = Stream::pipe;
    Stream standardError = Stream::inherit;
    std::string stdoutFile;
    std::string stderrFile;
    // Sends stderr wherever stdout goes (overrides standardError).
    bool stderrToStdout = false;
    // Descriptors of the test process that the child keeps open under the
    // same numbers (e.g. a socket passed as "--socket-fd N"). Every other
    // descriptor above 2 is closed in the child.
    std::vector<int> inheritDescriptors;
    // The child gets SIGKILL when the thread that started it ends, so a
    // crashed test does not leave daemons behind. Turn off when a
    // ChildProcess is started from a short-lived thread.
    bool killWhenParentDies = true;
    // The signal it gets then: a program that cleans up after itself on SIGTERM
    // (Xvfb removes its socket and lock file in /tmp) may get that instead.
    int signalWhenParentDies = SIGKILL;
};

// The outcome of a program run to completion.
struct ChildProcessResult {
    int exitStatus = -1; // exit code, or 128 + signal number when killed
    std::string standardOutput;
    std::string standardError;
};

// A program started with an argument vector (never through a shell) in its own
// process group, so that stopping it also stops whatever it started. The
// destructor stops the whole group and reaps the child, so a test that fails
// half-way leaves nothing running.
//
// Not thread-safe: one thread drives one ChildProcess. Safe to create from a
// multi-threaded test process: the child only calls async-signal-safe functions
// between fork and exec.
class ChildProcess {
public:
    using Stream = ChildProcessOptions::Stream;
    using Options = ChildProcessOptions;
    using Result = ChildProcessResult;

    // Starts the program; arguments[0] is looked up in PATH when it has no
    // slash. Throws std::runtime_error when it cannot be started.
    explicit ChildProcess(std::vector<std::string> arguments);
    ChildProcess(std::vector<std::string> arguments, Options options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // The test's ends of the pipes (-1 when that stream is not a pipe).
    int stdinDescriptor() const { return stdin_; }
    int stdoutDescriptor() const { return stdout_; }
    int stderrDescriptor() const { return stderr_; }

    // Writes all of data to the child's stdin; throws when the child has
    // closed it (no SIGPIPE reaches the test).
    void writeToStdin(std::string_view data);
    void closeStdin();

    // The next line of stdout without its newline; nullopt at end of file (a
    // last line without newline is returned first). Throws std::runtime_error
    // when no full line arrives within timeout: the program is stuck, not slow.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Everything left on stdout up to end of file.
    std::string readAllStdout();
    // Everything left on stderr up to end of file.
    std::string readAllStderr();

    bool isRunning();
    // The exit status when the program has ended, without waiting.
    std::optional<int> exitStatusIfExited();
    // Waits for the program to end; returns its exit status.
    int wait();
    // Waits up to timeout; nullopt when it is still running.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // Sends a signal to the whole process group.
    void signalGroup(int signalNumber);
    // SIGTERM to the group, SIGKILL after the grace period, then reaps the
    // child. Safe to call more than once; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // Runs a program to completion with input on its stdin, collecting stdout
    // and stderr (the stream modes of options are ignored).
    static Result run(std::vector<std::string> arguments, Options options = {}, std::string_view input = {});
    // Like run, but returns stdout and throws std::runtime_error carrying the
    // command and its stderr when the exit status is not 0.
    static std::string checkedOutput(std::vector<std::string> arguments, Options options = {},
                                     std::string_view input = {});

    // "a b 'c d'": for messages only, never for a shell.
    static std::string describe(const std::vector<std::string>& arguments);

private:
    void start(const Options& options);
    void noteExit(bool block);
    void closeDescriptor(int& descriptor);

    std::vector<std::string> arguments_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> exitStatus_;
    bool reaped_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string stdoutBuffer_;
    bool stdoutEnded_ = false;
};

} // namespace wendar::test
