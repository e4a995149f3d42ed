#include "services/sshlauncher/KestroSSHLauncher.h"

#include "services/sshlauncher/KestroSSHLauncherError.h"
#include "shared/ExecutableFolder.h"
#include "shared/KestroSSHLauncherProtocol.h"
#include "shared/spawn/SpawnWithDescriptors.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace wendar {

namespace {

std::string locateKestroSSHExecutable() {
    std::string path = executableFolder() + "/KestroSSH";
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        throw KestroSSHLauncherError::executableMissing("KestroSSH");
    }
    return path;
}

// The service's own environment, with SSH_AUTH_SOCK replaced (or added) when
// a path is given.
std::vector<std::string> childEnvironment(const std::optional<std::string>& sshAgentSocketPath) {
    const std::string key = "SSH_AUTH_SOCK=";
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (sshAgentSocketPath && std::strncmp(*entry, key.c_str(), key.size()) == 0) {
            continue;
        }
        entries.emplace_back(*entry);
    }
    if (sshAgentSocketPath) {
        entries.push_back(key + *sshAgentSocketPath);
    }
    return entries;
}

// The child keeps 0, 1, 2 and its own end under its own number, nothing else:
// not the caller's end (or KestroSSH would never see end-of-file when the
// application lets go of it), not the ends of another launch, not whatever
// else the service holds.
pid_t spawnKestroSSH(const std::string& executable, int childEnd,
                     const std::optional<std::string>& sshAgentSocketPath) {
    try {
        return spawnWithDescriptors(executable, "KestroSSH", {executable, "--socket-fd", std::to_string(childEnd)},
                                    childEnvironment(sshAgentSocketPath), {{childEnd, ""}});
    } catch (const SpawnFailure& failure) {
        throw KestroSSHLauncherError::posixFailure(failure.code, failure.context);
    }
}

void reapWhenExited(pid_t pid) {
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

} // namespace

KestroSSHLauncher::Launched KestroSSHLauncher::launchKestroSSH(const std::optional<std::string>& sshAgentSocketPath) {
    // A missing executable creates no sockets.
    std::string executable = locateKestroSSHExecutable();

    // Both ends close-on-exec: the child's end becomes inheritable in the
    // child alone, so a launch running at the same time never inherits it.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw KestroSSHLauncherError::posixFailure(errno, "socketpair");
    }
    ipc::FileHandle callerEnd = ipc::FileHandle::adopt(ends[0]);
    ipc::FileHandle childEnd = ipc::FileHandle::adopt(ends[1]);

    // On failure both ends close with their handles: the service keeps no
    // descriptor of a launch, whatever its outcome.
    pid_t pid = spawnKestroSSH(executable, childEnd.fileDescriptor(), sshAgentSocketPath);
    reapWhenExited(pid);
    return Launched{callerEnd, pid};
}

void KestroSSHLauncher::handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) {
    if (method == KestroSSHLauncherProtocol::ping) {
        reply.send();
    } else if (method == KestroSSHLauncherProtocol::launchKestroSSH) {
        try {
            Launched launched = launchKestroSSH(arguments.at(0).asOptionalString());
            reply.send({launched.callerEnd, std::int32_t(launched.processId)});
        } catch (const KestroSSHLauncherError& failure) {
            reply.fail(failure.toIpcError());
        }
    }
}

} // namespace wendar
