#pragma once

#include <cstdint>
#include <mutex>

namespace wendar {

// The proxy's one listening socket, bound to 127.0.0.1 only: the proxy serves
// programs of this machine, and a listener on every interface would let
// anyone on the network who learns a token reach the user's servers through
// it. It is non-blocking, and every worker waits on it in its own event loop
// (EPOLLEXCLUSIVE, so a new connection wakes one worker, not all) and accepts
// from it directly. Closed when the last holder lets it go.
class ProxyListener {
public:
    explicit ProxyListener(std::uint64_t generation) : generation_(generation) {}
    ~ProxyListener();
    ProxyListener(const ProxyListener&) = delete;
    ProxyListener& operator=(const ProxyListener&) = delete;

    // Returns 0 or the errno value of the step that failed.
    int open();

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    std::uint64_t generation() const { return generation_; }
    // False once the socket no longer listens (shut down under us), even
    // before a worker has noticed.
    bool isListening() const;

    // From any worker thread: a waiting connection as a non-blocking socket
    // with TCP_NODELAY, or -1. With -1, failure is 0 when nothing can be
    // taken now (none waits, or the process is out of descriptors or memory
    // for the moment), else the errno value that ended the listener.
    int acceptOne(int& failure);

private:
    std::uint64_t generation_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Held back for the moment the process runs out of descriptors; the
    // workers share it.
    std::mutex spareMutex_;
    int spare_ = -1;
};

} // namespace wendar
