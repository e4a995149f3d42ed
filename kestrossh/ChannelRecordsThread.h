#pragma once

#include <functional>

namespace wendar::kestrossh {

// Runs the calls that make libssh allocate a channel's records on a thread of
// their own, and waits for them. libssh finds the channel of every packet it
// receives by walking the list of all the session's channels, and with a
// thousand channels that walk is paid in cache misses: made on the loop's
// thread, each channel's records lie among the connection's buffers. The C
// library gives every thread its own heap, so those made here lie close
// together, and the walk touches far fewer cache lines.
//
// The loop's thread waits while the call runs, so libssh's session is never
// used by two threads at once. Where no thread can be started, calls run on
// the caller's thread.
class ChannelRecordsThread {
public:
    static void run(const std::function<void()>& call);
};

} // namespace wendar::kestrossh
