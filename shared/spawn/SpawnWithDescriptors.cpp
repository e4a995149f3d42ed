#include "shared/spawn/SpawnWithDescriptors.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <set>

namespace wendar {

namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() {
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
            throw SpawnFailure{rc, "posix_spawn_file_actions_init"};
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
            throw SpawnFailure{rc, "posix_spawnattr_init"};
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::string labelled(const std::string& context, const std::string& label) {
    return label.empty() ? context : context + " (" + label + ")";
}

} // namespace

pid_t spawnWithDescriptors(const std::string& executable, const std::string& name,
                           const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const std::vector<InheritedDescriptor>& descriptors) {
    FileActions files;
    std::set<int> kept;
    for (const auto& inherited : descriptors) {
        kept.insert(inherited.descriptor);
    }
    const int highest = kept.empty() ? 2 : std::max(2, *kept.rbegin());
    // Closing a descriptor that is not open is not an error in the child.
    for (int descriptor = 3; descriptor < highest; ++descriptor) {
        if (kept.count(descriptor) == 0) {
            if (int rc = posix_spawn_file_actions_addclose(&files.actions, descriptor); rc != 0) {
                throw SpawnFailure{rc, "posix_spawn_file_actions_addclose"};
            }
        }
    }
    // dup2 onto itself clears close-on-exec in the child only.
    for (const auto& inherited : descriptors) {
        if (int rc = posix_spawn_file_actions_adddup2(&files.actions, inherited.descriptor, inherited.descriptor);
            rc != 0) {
            throw SpawnFailure{rc, labelled("posix_spawn_file_actions_adddup2", inherited.label)};
        }
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, highest + 1); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addclosefrom_np"};
    }
    SpawnAttributes attributes;

    std::vector<std::string> argumentCopies = arguments;
    std::vector<std::string> environmentCopies = environment;
    std::vector<char*> argv = pointersTo(argumentCopies);
    std::vector<char*> envp = pointersTo(environmentCopies);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &files.actions, &attributes.attributes, argv.data(), envp.data());
    if (rc != 0) {
        throw SpawnFailure{rc, "posix_spawn " + name};
    }
    return pid;
}

pid_t spawnToolForOutput(const std::string& tool, const std::vector<std::string>& arguments, int outputDescriptor,
                         std::optional<rlim_t> childSoftDescriptorLimit) {
    FileActions files;
    if (int rc = posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addopen"};
    }
    if (int rc = posix_spawn_file_actions_adddup2(&files.actions, outputDescriptor, STDOUT_FILENO); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_adddup2"};
    }
    if (int rc = posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addopen"};
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addclosefrom_np"};
    }
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    // Signals the caller blocks (KestroSSH's end signals, taken through a
    // signalfd) would never reach the tool, nor the commands it runs.
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigmask(&attributes.attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv = pointersTo(argumentCopies);
    pid_t pid = 0;
    // Lowered only now: the file actions above check their descriptors
    // against the limit when they are added.
    rlimit callers{};
    bool lowered = false;
    if (childSoftDescriptorLimit && ::getrlimit(RLIMIT_NOFILE, &callers) == 0 &&
        *childSoftDescriptorLimit < callers.rlim_cur) {
        const rlimit childs{*childSoftDescriptorLimit, callers.rlim_max};
        lowered = ::setrlimit(RLIMIT_NOFILE, &childs) == 0;
    }
    int rc = posix_spawnp(&pid, tool.c_str(), &files.actions, &attributes.attributes, argv.data(), environ);
    if (lowered) {
        ::setrlimit(RLIMIT_NOFILE, &callers);
    }
    if (rc != 0) {
        throw SpawnFailure{rc, "posix_spawn " + tool};
    }
    return pid;
}

} // namespace wendar
