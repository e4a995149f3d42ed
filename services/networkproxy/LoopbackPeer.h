#pragma once

namespace wendar {

// The other end of a TCP connection on this machine. Once a client has ended
// its sending side, the proxy's own socket cannot tell whether the client only
// shut that side and still waits for its answer, or closed the connection and
// went away; the kernel's table of sockets (sock_diag) tells, since the
// client's socket is on this machine too.
class LoopbackPeer {
public:
    // True when the socket at the other end of the connected socket fd is no
    // longer held by any process (closed, or gone altogether). False while a
    // process holds it, and whenever that cannot be told.
    static bool hasClosed(int fd);
};

} // namespace wendar
