#pragma once

#include <signal.h>

namespace wendar::kestrossh {

// The signal mask and SIGPIPE's disposition KestroSSH was started with. It
// blocks the signals that end it (taken through a signalfd) and ignores
// SIGPIPE; the programs it starts get the started ones back: with the end
// signals blocked, the SIGTERM that ends a ProxyCommand would never arrive.
class StartedSignals {
public:
    // Notes them as they are now, and has the child of every fork of this
    // process go back to them (libssh forks for a Match exec line of the ssh
    // configuration). Call once, before KestroSSH changes either.
    static void record();

    // As recorded; the current ones before record().
    static sigset_t mask();
    static bool pipeSignalIgnored();
};

} // namespace wendar::kestrossh
