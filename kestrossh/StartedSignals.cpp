/*
 * Keeps the signal mask and SIGPIPE disposition that record() saw, and through a pthread_atfork
 * child handler puts both back in every child forked afterwards; until record() runs, mask() and
 * pipeSignalIgnored() read the current state instead.
 */
#include "kestrossh/StartedSignals.h"

#include <pthread.h>

namespace wendar::kestrossh {

namespace {

sigset_t startedMask;
bool startedPipeSignalIgnored = false;
bool recorded = false;

bool pipeSignalIgnoredNow() {
    struct sigaction now {};
    return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void startedSignalsInChild() {
    ::signal(SIGPIPE, startedPipeSignalIgnored ? SIG_IGN : SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &startedMask, nullptr);
}

} // namespace

void StartedSignals::record() {
    ::sigprocmask(SIG_SETMASK, nullptr, &startedMask);
    startedPipeSignalIgnored = pipeSignalIgnoredNow();
    // A second record() refreshes the saved state but adds no second fork handler.
    if (!recorded) {
        ::pthread_atfork(nullptr, nullptr, startedSignalsInChild);
    }
    recorded = true;
}

sigset_t StartedSignals::mask() {
    if (recorded) {
        return startedMask;
    }
    sigset_t now;
    ::sigprocmask(SIG_SETMASK, nullptr, &now);
    return now;
}

bool StartedSignals::pipeSignalIgnored() {
    return recorded ? startedPipeSignalIgnored : pipeSignalIgnoredNow();
}

} // namespace wendar::kestrossh
