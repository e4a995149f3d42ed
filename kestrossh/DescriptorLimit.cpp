#include "kestrossh/DescriptorLimit.h"

#include <pthread.h>

namespace wendar::kestrossh {

namespace {

rlimit started{RLIM_INFINITY, RLIM_INFINITY};
bool raised = false;

void backToStartedLimitInChild() {
    ::setrlimit(RLIMIT_NOFILE, &started);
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
