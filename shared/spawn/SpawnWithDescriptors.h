#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace wendar {

// A failed step of spawnWithDescriptors: the call's error number (or
// posix_spawn's own result) and the name of the step. Each service turns it
// into its own posixFailure.
struct SpawnFailure {
    int code;
    std::string context;
};

// One descriptor that the child keeps under its own number. The label, when
// not empty, is added to the context of a failure that concerns it.
struct InheritedDescriptor {
    int descriptor;
    std::string label;
};

// Starts executable with exactly these arguments (the first is the path the
// child sees as its own) and environment. The child keeps 0, 1, 2 and the
// descriptors named, nothing else: not the caller's ends of its socket pairs,
// not the ends of a launch running at the same time, not the bus connection.
// The descriptors named may be close-on-exec in the caller; they are made
// inheritable in the child alone. Throws SpawnFailure; "posix_spawn <name>" is
// the context of a failed spawn itself.
pid_t spawnWithDescriptors(const std::string& executable, const std::string& name,
                           const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const std::vector<InheritedDescriptor>& descriptors);

// Starts a tool found on PATH, with the caller's environment, for what it
// prints: its standard output goes to outputDescriptor (which may be
// close-on-exec in the caller), its standard input and error to /dev/null; it
// keeps no other descriptor, SIGPIPE is back at its default in it and no
// signal is blocked. Throws SpawnFailure; posix_spawn's own result is the code
// of a failed spawn.
// childSoftDescriptorLimit: the tool's soft limit of descriptors, where the
// caller raised its own (posix_spawn runs no fork handler that could set it in
// the child). The caller's limit is lowered for the instant of the spawn, so
// only a caller that runs on one thread may ask for it.
pid_t spawnToolForOutput(const std::string& tool, const std::vector<std::string>& arguments, int outputDescriptor,
                         std::optional<rlim_t> childSoftDescriptorLimit = std::nullopt);

// What a started program gets back where its caller changed its own since
// the caller was started: the signals it blocks, SIGPIPE's disposition and the
// soft limit of descriptors (none: the caller's own).
struct StartedProgramSettings {
    sigset_t blockedSignals{};
    bool pipeSignalIgnored = false;
    std::optional<rlim_t> softDescriptorLimit;
    // The program leads a process group of its own, so that what it starts in
    // the background can be signalled with it.
    bool ownProcessGroup = false;
};

// Starts executable (a path, PATH is not searched) with exactly these
// arguments and the caller's environment, on one descriptor: the descriptor
// (which may be close-on-exec in the caller) is its standard input and
// output, /dev/null its standard error, and it keeps no other descriptor. It
// blocks the signals the settings name, SIGPIPE is ignored in it only when
// they say so, and it gets their soft limit of descriptors, under the same
// condition as spawnToolForOutput. Throws SpawnFailure; posix_spawn's own
// result is the code of a failed spawn.
pid_t spawnOnDescriptor(const std::string& executable, const std::vector<std::string>& arguments,
                        int descriptor, const StartedProgramSettings& settings);

} // namespace wendar
