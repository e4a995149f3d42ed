// Starting a ChildProcess: everything from the argument vector to a running
// program, with the child side limited to async-signal-safe calls.
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace wendar::test {

namespace {

// Builds the message from the current errno, so it must follow the failing call directly, or errno
// must be set first, as start does with the child's reported value.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Looked up before fork: the child must not allocate.
std::string resolveExecutable(const std::string& name) {
    // A name with a slash is used as given, with no PATH search, so a missing absolute program is
    // only found out when execve fails in the child.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    // When PATH is unset, this fixed list of directories is searched instead.
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (true) {
        const auto colon = rest.find(':');
        // With no colon left, substr takes the rest of the string, which makes the final entry.
        std::string directory(rest.substr(0, colon));
        // An empty entry stands for the current folder: with PATH=/bin::/usr/bin the middle entry
        // tries ./name.
        if (directory.empty()) {
            directory = ".";
        }
        std::string candidate = directory + "/" + name;
        struct stat info {};
        // A match must be a regular file that the process may execute, so a directory of the same
        // name is passed over.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    // Thrown before any fork, so an unknown name costs no child process.
    throw std::runtime_error("program not found in PATH: " + name);
}

// Copies the parent's environment minus every name that setEnvironment or unsetEnvironment
// mentions, then appends each setEnvironment pair. A name that is both set and unset ends up set.
std::vector<std::string> buildEnvironment(const ChildProcess::Options& options) {
    std::vector<std::string> result;
    // An entry without '=' counts as a name on its own.
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](std::string_view name) {
        return std::any_of(options.setEnvironment.begin(), options.setEnvironment.end(),
                           [&](const auto& pair) { return pair.first == name; }) ||
               std::find(options.unsetEnvironment.begin(), options.unsetEnvironment.end(), name) !=
                   options.unsetEnvironment.end();
    };
    // A null environ gives an empty inherited part.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        if (!overridden(nameOf(text))) {
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : options.setEnvironment) {
        result.push_back(name + "=" + value);
    }
    return result;
}

int openOrThrow(const std::string& path, int flags) {
    // Close-on-exec keeps this descriptor out of every program except the one it is dup2'd into;
    // the mode matters only with O_CREAT.
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw systemError("cannot open " + path);
    }
    return descriptor;
}

void makePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw systemError("pipe2");
    }
}

// Everything the child needs, prepared before fork so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
    std::string executable;
    // Pointers into strings owned by start's caller side, ending in nullptr as execve needs; those
    // strings must outlive the fork.
    std::vector<char*> argv;
    std::vector<char*> envp;
    // Null keeps the parent's working folder.
    const char* workingDirectory = nullptr;
    int targets[3] = {-1, -1, -1}; // descriptor to dup onto 0, 1, 2
    std::vector<int> inherit;      // lose close-on-exec
    std::vector<int> keep;         // sorted: inherit and errorPipe
    bool killWhenParentDies = true;
    int signalWhenParentDies = SIGKILL;
    // The forking process, compared with getppid in the child to catch a parent that died before
    // the death signal was armed.
    pid_t parent = 0;
    // Write end of the pipe that reports a failure to the parent. It stays close-on-exec, so a
    // successful exec closes it and the parent reads end of file.
    int errorPipe = -1;
};

// Sends the stage number and errno as two ints, then exits with status 127 through _exit, which
// runs no atexit handlers and flushes no stdio buffers copied from the parent.
[[noreturn]] void failInChild(int errorPipe, int stage) {
    const int payload[2] = {stage, errno};
    [[maybe_unused]] auto written = ::write(errorPipe, payload, sizeof payload);
    ::_exit(127);
}

// keep is sorted; everything else above 2 is closed.
void closeAllExcept(const std::vector<int>& keep) {
    // Closes first..last inclusive. When close_range fails it closes one descriptor at a time up
    // to the soft descriptor limit, so the open-ended top of ~0U does not loop four billion times.
    auto closeRange = [](unsigned first, unsigned last) {
        if (first > last) {
            return;
        }
        if (::close_range(first, last, 0) != 0) {
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const unsigned top = static_cast<unsigned>(std::min<unsigned long>(last, limit.rlim_cur));
            for (unsigned descriptor = first; descriptor <= top; ++descriptor) {
                ::close(static_cast<int>(descriptor));
            }
        }
    };
    // Walks the gaps between kept descriptors: with keep {5, 9} it closes 3-4, then 6-8, then 10
    // upward. A duplicate, or a value below from, is skipped.
    unsigned from = 3;
    for (int descriptor : keep) {
        const auto kept = static_cast<unsigned>(descriptor);
        if (kept >= from) {
            closeRange(from, kept - 1);
            from = kept + 1;
        }
    }
    closeRange(from, ~0U);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    // The parent may die between fork and prctl, and then no signal would ever come, so a changed
    // parent pid ends the child at once.
    if (plan.killWhenParentDies) {
        ::prctl(PR_SET_PDEATHSIG, plan.signalWhenParentDies);
        if (::getppid() != plan.parent) {
            ::_exit(127);
        }
    }
    ::setpgid(0, 0);

    // The signal mask and ignored dispositions both survive fork and exec, so they are reset here.
    // SIGKILL and SIGSTOP cannot be changed and are left out.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP) {
            ::sigaction(signalNumber, &defaultAction, nullptr);
        }
    }

    // Copies onto 0, 1 and 2 in that order. dup2 clears close-on-exec on the copy, but dup2 of a
    // descriptor onto itself changes nothing, so an inherited stream has its flag cleared
    // directly.
    for (int target = 0; target < 3; ++target) {
        const int source = plan.targets[target];
        if (source == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(source, target) < 0) {
            failInChild(plan.errorPipe, 1);
        }
    }
    // Named descriptors keep their numbers and only lose close-on-exec; a failure reports stage 1.
    for (int descriptor : plan.inherit) {
        if (::fcntl(descriptor, F_SETFD, 0) != 0) {
            failInChild(plan.errorPipe, 1);
        }
    }
    // Runs after the dup2 calls so their sources above 2 can be closed; it also closes parent
    // descriptors that lack close-on-exec.
    closeAllExcept(plan.keep);

    // Stage 2 reports a folder that cannot be entered.
    if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) {
        failInChild(plan.errorPipe, 2);
    }
    ::execve(plan.executable.c_str(), plan.argv.data(), plan.envp.data());
    // execve returns only on failure, which is reported as stage 3.
    failInChild(plan.errorPipe, 3);
}

} // namespace

void ChildProcess::start(const Options& options) {
    ChildPlan plan;
    // The first argument names the program. It is resolved here, before fork, because the search
    // allocates and may throw.
    plan.executable = resolveExecutable(arguments_[0]);
    const std::vector<std::string> environment = buildEnvironment(options);
    for (const auto& argument : arguments_) {
        // execve takes non-const pointers but does not write through them.
        plan.argv.push_back(const_cast<char*>(argument.c_str()));
    }
    plan.argv.push_back(nullptr);
    for (const auto& entry : environment) {
        plan.envp.push_back(const_cast<char*>(entry.c_str()));
    }
    plan.envp.push_back(nullptr);
    if (!options.workingDirectory.empty()) {
        plan.workingDirectory = options.workingDirectory.c_str();
    }
    // Sorted, with 0-2 dropped, since those descriptors follow the stream options.
    plan.inherit = options.inheritDescriptors;
    std::sort(plan.inherit.begin(), plan.inherit.end());
    plan.inherit.erase(std::remove_if(plan.inherit.begin(), plan.inherit.end(), [](int d) { return d < 3; }),
                       plan.inherit.end());
    plan.killWhenParentDies = options.killWhenParentDies;
    plan.signalWhenParentDies = options.signalWhenParentDies;
    plan.parent = ::getpid();

    // Descriptors the parent closes after fork, whatever happens.
    std::vector<int> childEnds;
    auto closeChildEnds = [&] {
        for (int descriptor : childEnds) {
            ::close(descriptor);
        }
        childEnds.clear();
    };
    try {
        // Fills targets[target] for one stream mode and, for a pipe, stores the parent's end in
        // parentEnd. Each descriptor that only the child needs goes into childEnds.
        auto prepare = [&](int target, Stream mode, const std::string& file, int& parentEnd) {
            switch (mode) {
            case Stream::inherit:
                plan.targets[target] = target;
                break;
            case Stream::null:
                // /dev/null is opened read-only for stdin and write-only for output.
                plan.targets[target] = openOrThrow("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
                childEnds.push_back(plan.targets[target]);
                break;
            case Stream::file:
                if (target == 0) {
                    // Thrown as invalid_argument, before anything is opened for stdin.
                    throw std::invalid_argument("stdin cannot be a file");
                }
                // Output files are created if missing and appended to, never truncated.
                plan.targets[target] = openOrThrow(file, O_WRONLY | O_CREAT | O_APPEND);
                childEnds.push_back(plan.targets[target]);
                break;
            case Stream::pipe: {
                int ends[2];
                makePipe(ends);
                // The parent writes to stdin's pipe and reads from the output pipes; the other end
                // of each goes to the child.
                parentEnd = target == 0 ? ends[1] : ends[0];
                plan.targets[target] = target == 0 ? ends[0] : ends[1];
                childEnds.push_back(plan.targets[target]);
                break;
            }
            }
        };
        prepare(0, options.standardInput, std::string(), stdin_);
        prepare(1, options.standardOutput, options.stdoutFile, stdout_);
        if (options.stderrToStdout) {
            // stderr shares stdout's descriptor, so standardError, stderrFile and stderr_ are left
            // untouched.
            plan.targets[2] = plan.targets[1];
        } else {
            prepare(2, options.standardError, options.stderrFile, stderr_);
        }

        int errorEnds[2];
        makePipe(errorEnds);
        // Only the write end goes to the child; the parent keeps the read end.
        childEnds.push_back(errorEnds[1]);
        plan.errorPipe = errorEnds[1];
        plan.keep = plan.inherit;
        // The error pipe must survive closeAllExcept, which needs keep sorted.
        plan.keep.push_back(plan.errorPipe);
        std::sort(plan.keep.begin(), plan.keep.end());

        pid_ = ::fork();
        // On fork failure the read end is closed here, and everything in childEnds is closed by
        // the catch below.
        if (pid_ < 0) {
            ::close(errorEnds[0]);
            throw systemError("fork");
        }
        if (pid_ == 0) {
            runChild(plan);
        }
        ::setpgid(pid_, pid_); // also here, so the group exists once we return
        // A descriptor that refers to the child process itself rather than to its pid number.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        // The parent's copy of the error pipe's write end must be closed before reading, or the
        // read below could never see end of file.
        closeChildEnds();

        int payload[2] = {0, 0};
        ssize_t got;
        // Blocks until the child either writes its failure or execs, which closes the write end
        // and makes read return 0; EINTR retries.
        do {
            got = ::read(errorEnds[0], payload, sizeof payload);
        } while (got < 0 && errno == EINTR);
        ::close(errorEnds[0]);
        // Only a full two-int payload counts as failure; 0 bytes means the exec succeeded.
        if (got == sizeof payload) {
            static const char* const stages[] = {"", "cannot set up descriptors for ",
                                                 "cannot enter folder for ", "cannot execute "};
            // Clamped so the index stays within stages; entry 0 is never used.
            const int stage = std::clamp(payload[0], 1, 3);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            // errno becomes the child's value, so systemError reports the child's reason.
            errno = payload[1];
            throw systemError(std::string(stages[stage]) + describe(arguments_));
        }
    } catch (...) {
        // Closes what the parent side opened, including its pipe ends and the pidfd, then rethrows
        // the original exception.
        closeChildEnds();
        closeDescriptor(stdin_);
        closeDescriptor(stdout_);
        closeDescriptor(stderr_);
        closeDescriptor(pidfd_);
        throw;
    }
}

} // namespace wendar::test
