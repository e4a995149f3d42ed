// KestroSSH: the SSH client process of one Wendar session. Started by the SSH
// launcher service as `KestroSSH --socket-fd N`; speaks the session's binary
// protocol on that socket until terminate, end of stream or a signal.
#include "kestrossh/CachedProcessId.h"
#include "kestrossh/DescriptorLimit.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/Log.h"
#include "kestrossh/RequestDispatcher.h"
#include "kestrossh/StartedSignals.h"

#include <libssh/libssh.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace wendar::kestrossh;

namespace {

std::optional<int> parseSocketFd(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--socket-fd") == 0) {
            char* end = nullptr;
            errno = 0;
            long value = std::strtol(argv[i + 1], &end, 10);
            if (errno != 0 || end == argv[i + 1] || *end != '\0' || value < 0 || value > 1 << 20) {
                return std::nullopt;
            }
            return static_cast<int>(value);
        }
    }
    return std::nullopt;
}

// Descriptors 0-2 must exist, or the first socket opened could become
// "standard error" and receive log lines.
void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
}

// The launcher may let us inherit more than our own end: a copy of the
// application's end would keep the socket open after the application is gone,
// and we would never see end of stream. Keep only 0-2 and our socket.
void closeInheritedDescriptors(int socketFd) {
    if (socketFd > 3) {
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(socketFd - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(socketFd + 1), ~0u, 0u);
}

} // namespace

int main(int argc, char** argv) {
    ensureStandardDescriptors();
    std::optional<int> socketFd = parseSocketFd(argc, argv);
    if (!socketFd || *socketFd <= 2 || ::fcntl(*socketFd, F_GETFD) < 0) {
        logLine("usage: KestroSSH --socket-fd <descriptor of the connected socket>");
        return 2;
    }
    closeInheritedDescriptors(*socketFd);
    DescriptorLimit::raise();
    ::fcntl(*socketFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(*socketFd, F_SETFL, ::fcntl(*socketFd, F_GETFL) | O_NONBLOCK);

    StartedSignals::record();
    CachedProcessId::install();
    // A write to a closed peer must fail with EPIPE, never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The programs KestroSSH starts are its own to reap (a ProxyCommand's
    // number must name its group until then), even where it was started with
    // SIGCHLD ignored.
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &endSignals, nullptr);
    int signalFd = ::signalfd(-1, &endSignals, SFD_NONBLOCK | SFD_CLOEXEC);

    if (ssh_init() != SSH_OK) {
        logLine("libssh could not be initialised");
        return 1;
    }
    {
        EventLoop loop;
        RequestDispatcher dispatcher(loop, *socketFd);
        loop.setAfterRound([&dispatcher] { return dispatcher.runRound(); });
        if (signalFd >= 0) {
            loop.watch(signalFd, POLLIN, [&dispatcher](short) {
                logLine("ending on a signal");
                dispatcher.shutDown();
            });
        }
        loop.run();
    }
    ssh_finalize();
    if (signalFd >= 0) {
        ::close(signalFd);
    }
    return 0;
}
