#pragma once

#include <optional>
#include <string>

namespace wendar {

// GetSSHAgentSocketPath: where the user's SSH agent listens, or nullopt when
// no agent is known (this method reports no error). In this order:
//   1. SSH_AUTH_SOCK of the service's own environment, when not empty, as it is;
//   2. SSH_AUTH_SOCK of the activation environment of the user's session
//      ("systemctl --user show-environment"), trimmed, when not empty;
//   3. the first socket among the usual agent sockets in $XDG_RUNTIME_DIR
//      (OpenSSH's, gnome-keyring's and gcr's, gpg-agent's).
// Blocks while systemctl runs: call it on a queue of its own.
class SSHAgentSocketLocator {
public:
    static std::optional<std::string> find();

    // The SSH_AUTH_SOCK value in the output of "systemctl show-environment"
    // ("KEY=value" lines; values with special characters come as $'...').
    static std::optional<std::string> agentSocketFromEnvironmentListing(const std::string& listing);
};

} // namespace wendar
