#pragma once

namespace wendar::kestrossh {

// Answers getpid() from memory. The random source behind every SSH packet's
// padding asks for the process id each time (to notice a fork), one system
// call per packet for an answer that never changes; this executable's getpid
// stands in for the C library's and asks the kernel once, and again in the
// child of each fork.
class CachedProcessId {
public:
    // Called once from main, before any fork.
    static void install();
};

} // namespace wendar::kestrossh
