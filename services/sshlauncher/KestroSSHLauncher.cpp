#include "services/sshlauncher/KestroSSHLauncher.h"

#include "services/sshlauncher/KestroSSHLauncherError.h"
#include "shared/KestroSSHLauncherProtocol.h"

#include <glib.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

extern char** environ;

namespace wendar {

namespace {

std::string locateKestroSSHExecutable() {
    std::string path = KestroSSHLauncher::executableFolder() + "/KestroSSH";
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

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
            throw KestroSSHLauncherError::posixFailure(rc, "posix_spawn_file_actions_init");
        }
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
            throw KestroSSHLauncherError::posixFailure(rc, "posix_spawnattr_init");
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The child keeps 0, 1, 2 and its own end under its own number, nothing else:
// not the caller's end (or KestroSSH would never see end-of-file when the
// application lets go of it), not the ends of another launch, not whatever
// else the service holds.
pid_t spawnKestroSSH(const std::string& executable, int childEnd,
                     const std::optional<std::string>& sshAgentSocketPath) {
    FileActions files;
    for (int descriptor = 3; descriptor < childEnd; ++descriptor) {
        if (int rc = posix_spawn_file_actions_addclose(&files.actions, descriptor); rc != 0) {
            throw KestroSSHLauncherError::posixFailure(rc, "posix_spawn_file_actions_addclose");
        }
    }
    // dup2 onto itself clears close-on-exec in the child only.
    if (int rc = posix_spawn_file_actions_adddup2(&files.actions, childEnd, childEnd); rc != 0) {
        throw KestroSSHLauncherError::posixFailure(rc, "posix_spawn_file_actions_adddup2");
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, childEnd + 1); rc != 0) {
        throw KestroSSHLauncherError::posixFailure(rc, "posix_spawn_file_actions_addclosefrom_np");
    }
    SpawnAttributes attributes;

    std::vector<std::string> arguments{executable, "--socket-fd", std::to_string(childEnd)};
    std::vector<std::string> environment = childEnvironment(sshAgentSocketPath);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &files.actions, &attributes.attributes, argv.data(), envp.data());
    if (rc != 0) {
        throw KestroSSHLauncherError::posixFailure(rc, "posix_spawn KestroSSH");
    }
    return pid;
}

void reapWhenExited(pid_t pid) {
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

} // namespace

std::string KestroSSHLauncher::executableFolder() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string executable(path, size_t(length));
    return executable.substr(0, executable.rfind('/'));
}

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
