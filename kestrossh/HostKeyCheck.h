#pragma once

#include "kestrossh/SshConfigQuery.h"

#include <libssh/libssh.h>

#include <string>

namespace wendar::kestrossh {

struct HostKeyVerdict {
    bool accepted = false;
    std::string message; // for the login's error reply when refused
};

// Checks the host key of a freshly connected session against every known_hosts
// file that settings name (the user's and the system's), as OpenSSH does: a
// matching entry in any file accepts; a different key of the same type (or
// only keys of other types) for the host is a changed key and always refused;
// an unknown host is refused unless settings say accept-new or no, in which
// case its key is added to the first user file (hashed when HashKnownHosts
// is set).
HostKeyVerdict checkHostKey(ssh_session session, const HostKeySettings& settings, const std::string& hostname,
                            int port, const std::string& user);

} // namespace wendar::kestrossh
