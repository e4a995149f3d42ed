/*
 * Starts child processes through posix_spawn so that the child inherits only the descriptors
 * chosen for it. Each entry point fills a FileActions list whose actions the child runs in the
 * order they were added, then spawns: spawnWithDescriptors closes every descriptor from 3 up that
 * is not named and re-inherits the named ones under their own numbers, while spawnToolForOutput
 * and spawnOnDescriptor wire 0 to 2 to a given descriptor or /dev/null, close everything from 3 up
 * and spawn through spawnWithSettings, which sets the signal mask, SIGPIPE, process group and
 * descriptor limit. Every failing step throws SpawnFailure with its error number and the step's
 * name.
 */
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

// Owns the file actions of one spawn and destroys them when it leaves scope, also when a later
// step throws; copying is deleted so the same actions are never destroyed twice.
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

// Builds an argv or envp style array: pointers into the strings' own buffers, ended by nullptr, so
// {"ls", "-l"} gives three entries. The strings must stay alive and unresized while the pointers
// are used, which is why callers pass local copies.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// For example, context "posix_spawn_file_actions_adddup2" with label "pipe" gives
// "posix_spawn_file_actions_adddup2 (pipe)"; an empty label leaves the context as it is.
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
    // The highest kept descriptor, never below 2. With kept {5, 9}, highest is 9, the loop closes
    // 3, 4, 6, 7 and 8, and closefrom takes 10 and up; with nothing kept, highest is 2, the loop
    // does nothing and closefrom starts at 3.
    const int highest = kept.empty() ? 2 : std::max(2, *kept.rbegin());
    // Closing a descriptor that is not open is not an error in the child.
    for (int descriptor = 3; descriptor < highest; ++descriptor) {
        // Gaps below the highest kept descriptor must be closed one by one, because closefrom only
        // reaches the numbers above it.
        if (kept.count(descriptor) == 0) {
            if (int rc = posix_spawn_file_actions_addclose(&files.actions, descriptor); rc != 0) {
                throw SpawnFailure{rc, "posix_spawn_file_actions_addclose"};
            }
        }
    }
    // dup2 onto itself clears close-on-exec in the child only.
    for (const auto& inherited : descriptors) {
        // A failure here names the descriptor's label, so the caller can tell which inherited
        // descriptor was refused.
        if (int rc = posix_spawn_file_actions_adddup2(&files.actions, inherited.descriptor, inherited.descriptor);
            rc != 0) {
            throw SpawnFailure{rc, labelled("posix_spawn_file_actions_adddup2", inherited.label)};
        }
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, highest + 1); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addclosefrom_np"};
    }
    // No attribute is set here, so the child gets the caller's signal mask and process group
    // through posix_spawn's defaults.
    SpawnAttributes attributes;

    // posix_spawn needs mutable char pointers while the parameters are const, so the strings are
    // copied into locals that outlive the call.
    std::vector<std::string> argumentCopies = arguments;
    std::vector<std::string> environmentCopies = environment;
    std::vector<char*> argv = pointersTo(argumentCopies);
    std::vector<char*> envp = pointersTo(environmentCopies);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, executable.c_str(), &files.actions, &attributes.attributes, argv.data(), envp.data());
    if (rc != 0) {
        // The context names the spawn by `name`, not by the executable's path.
        throw SpawnFailure{rc, "posix_spawn " + name};
    }
    return pid;
}

namespace {

// Spawns with the settings' signals and limit; searchPath looks the program up
// on PATH (posix_spawnp).
pid_t spawnWithSettings(const std::string& program, bool searchPath,
                        const std::vector<std::string>& arguments, FileActions& files,
                        const StartedProgramSettings& settings) {
    SpawnAttributes attributes;
    // The mask is always set, so the child blocks exactly settings.blockedSignals rather than
    // whatever the calling thread blocks.
    short flags = POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigmask(&attributes.attributes, &settings.blockedSignals);
    if (!settings.pipeSignalIgnored) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (settings.ownProcessGroup) {
        // Process group 0 makes the child's group id equal to its own pid.
        posix_spawnattr_setpgroup(&attributes.attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes.attributes, flags);

    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv = pointersTo(argumentCopies);
    pid_t pid = 0;
    // Lowered only now: the file actions check their descriptors against the
    // limit when they are added.
    rlimit callers{};
    bool lowered = false;
    // The limit is lowered only when one is asked for, the caller's limit can be read, and the
    // request is below the caller's soft limit; the hard limit stays. For example, caller soft
    // 65536 and request 1024 give the child {1024, caller's hard}. If setrlimit fails, the spawn
    // goes ahead with the caller's limit.
    if (settings.softDescriptorLimit && ::getrlimit(RLIMIT_NOFILE, &callers) == 0 &&
        *settings.softDescriptorLimit < callers.rlim_cur) {
        const rlimit childs{*settings.softDescriptorLimit, callers.rlim_max};
        lowered = ::setrlimit(RLIMIT_NOFILE, &childs) == 0;
    }
    int rc = searchPath ? posix_spawnp(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                       argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                      argv.data(), environ);
    // The child already holds its copy of the limit once posix_spawn returns, so the caller's
    // limit is restored whether the spawn succeeded or not.
    if (lowered) {
        ::setrlimit(RLIMIT_NOFILE, &callers);
    }
    if (rc != 0) {
        throw SpawnFailure{rc, "posix_spawn " + program};
    }
    return pid;
}

// Mode 0 is passed because none of the flags used here create the file.
void addOpenDevNull(FileActions& files, int descriptor, int flags) {
    if (int rc = posix_spawn_file_actions_addopen(&files.actions, descriptor, "/dev/null", flags, 0);
        rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addopen"};
    }
}

// The target is a fresh descriptor in the child without close-on-exec, which is why the source may
// be close-on-exec in the caller.
void addDup2(FileActions& files, int descriptor, int target) {
    if (int rc = posix_spawn_file_actions_adddup2(&files.actions, descriptor, target); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_adddup2"};
    }
}

// Must be added after every dup2: the actions run in order, and it also closes a dup2 source
// numbered 3 or higher.
void addCloseFromThree(FileActions& files) {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0) {
        throw SpawnFailure{rc, "posix_spawn_file_actions_addclosefrom_np"};
    }
}

} // namespace

// Standard input and error go to /dev/null and standard output to outputDescriptor, then
// everything else is closed; PATH is searched for the tool.
pid_t spawnToolForOutput(const std::string& tool, const std::vector<std::string>& arguments,
                         int outputDescriptor, std::optional<rlim_t> childSoftDescriptorLimit) {
    FileActions files;
    addOpenDevNull(files, STDIN_FILENO, O_RDONLY);
    addDup2(files, outputDescriptor, STDOUT_FILENO);
    addOpenDevNull(files, STDERR_FILENO, O_WRONLY);
    addCloseFromThree(files);
    // Signals the caller blocks (KestroSSH's end signals, taken through a
    // signalfd) would never reach the tool, nor the commands it runs.
    StartedProgramSettings settings;
    sigemptyset(&settings.blockedSignals);
    // pipeSignalIgnored stays false, so SIGPIPE is reset to its default in the tool.
    settings.softDescriptorLimit = childSoftDescriptorLimit;
    return spawnWithSettings(tool, true, arguments, files, settings);
}

// One descriptor serves as both standard input and output; the executable is taken as a path, with
// no PATH search.
pid_t spawnOnDescriptor(const std::string& executable, const std::vector<std::string>& arguments,
                        int descriptor, const StartedProgramSettings& settings) {
    FileActions files;
    addDup2(files, descriptor, STDIN_FILENO);
    addDup2(files, descriptor, STDOUT_FILENO);
    addOpenDevNull(files, STDERR_FILENO, O_WRONLY);
    addCloseFromThree(files);
    return spawnWithSettings(executable, false, arguments, files, settings);
}

} // namespace wendar
