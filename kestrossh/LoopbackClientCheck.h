#pragma once

namespace wendar::kestrossh {

// Whether a program still holds the client's end of an accepted loopback TCP
// connection. A client that ended its sending side may have closed its socket
// altogether, or only half-closed it and still wait for an answer: nothing on
// the connection tells the two apart. On loopback, though, the client's socket
// lives in this machine's kernel, which tells whether any program still holds
// it (a socket that was closed stays for its last packets, held by none).
class LoopbackClientCheck {
public:
    enum class Holder { program, none, unknown };

    // fd: our end of the connection, as accepted. Never blocks; unknown when
    // the kernel cannot be asked (or the client is not on loopback).
    static Holder holderOfClient(int fd);
};

} // namespace wendar::kestrossh
