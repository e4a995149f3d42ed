#pragma once

#include <sys/resource.h>

namespace wendar::kestrossh {

// KestroSSH's soft limit of descriptors: raised to the hard one, as each
// forwarded connection holds a descriptor and the usual soft limit (1024)
// would cap them far below what the forwards' bound allows. The programs it
// starts (ssh -G, a ProxyCommand, a Match exec command of the ssh
// configuration that libssh forks and runs) get the limit KestroSSH was
// started with: one that uses select() or sizes its tables by
// the limit would misbehave under the raised one.
class DescriptorLimit {
public:
    // Raises the soft limit to the hard one, remembers the one it replaces,
    // and has the child of every fork of this process go back to that one
    // (libssh forks for a Match exec line). Call once, before anything forks.
    static void raise();

    // The soft limit KestroSSH was started with (the current one before
    // raise()).
    static rlim_t original();
};

} // namespace wendar::kestrossh
