#pragma once

namespace wendar::test {

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take
// it before the caller binds it: a server started on it should retry with a
// new port when binding fails.
int freeLoopbackPort();

// A TCP socket listening on 127.0.0.1 on a port the kernel chose, so no other
// process can take the port first. The caller owns (and closes) the socket.
struct LoopbackListener {
    int descriptor;
    int port;
};
// Throws when no socket can be made.
LoopbackListener listenOnLoopback(int backlog);

// True when something accepts TCP connections on 127.0.0.1:port.
bool loopbackPortAccepts(int port);

} // namespace wendar::test
