#pragma once

#include "platform/values/FileDescriptor.h"

namespace wendar::test {

// A TCP port on loopback that refuses every connection for as long as this
// object lives. It holds sockets bound to 127.0.0.1 and ::1 on a port the
// kernel chose and never listens on them: a connection attempt is answered
// with a reset, and no other socket can bind the port meanwhile, so a
// listener of another program cannot turn it into one that answers, or
// never answers. (A port that was merely free a moment ago gives neither.)
class RefusingLoopbackPort {
public:
    // Throws when no port can be held.
    RefusingLoopbackPort();

    int port() const { return port_; }

private:
    FileDescriptor ipv4_{-1};
    FileDescriptor ipv6_{-1};
    int port_ = 0;
};

} // namespace wendar::test
