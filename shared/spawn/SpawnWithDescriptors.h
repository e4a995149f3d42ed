#pragma once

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

} // namespace wendar
