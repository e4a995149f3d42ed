#include "kestrossh/DescriptorLimit.h"

#include <pthread.h>

namespace wendar::kestrossh {

namespace {

rlimit started{RLIM_INFINITY, RLIM_INFINITY};
bool raised = false;

void backToStartedLimitInChild() {
    // The soft limit only: a hard limit lowered since stays, and asking for
    // the old one back would fail the whole call without the right to raise it.
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0 && started.rlim_cur < now.rlim_cur) {
        now.rlim_cur = started.rlim_cur;
        ::setrlimit(RLIMIT_NOFILE, &now);
    }
}

} // namespace

void DescriptorLimit::raise() {
    if (::getrlimit(RLIMIT_NOFILE, &started) != 0 || started.rlim_cur >= started.rlim_max) {
        return;
    }
    rlimit raisedLimit = started;
    raisedLimit.rlim_cur = started.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raisedLimit) != 0) {
        return;
    }
    if (!raised) {
        ::pthread_atfork(nullptr, nullptr, backToStartedLimitInChild);
    }
    raised = true;
}

rlim_t DescriptorLimit::original() {
    if (!raised) {
        rlimit now{};
        return ::getrlimit(RLIMIT_NOFILE, &now) == 0 ? now.rlim_cur : RLIM_INFINITY;
    }
    return started.rlim_cur;
}

} // namespace wendar::kestrossh
