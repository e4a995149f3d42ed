#pragma once

// Loopback peers of the benchmarks: a TCP server whose connections a handler
// serves, and blocking helpers for the bytes of one connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace wendar::bench {

// A loopback TCP server in a thread; handle() serves one connection, on a
// thread of its own, and the connection closes when it returns.
class TargetServer {
public:
    explicit TargetServer(std::function<void(int)> handle);
    ~TargetServer();
    TargetServer(const TargetServer&) = delete;
    TargetServer& operator=(const TargetServer&) = delete;

    int port() const { return port_; }

private:
    std::function<void(int)> handle_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Throws std::runtime_error when the connection fails.
void sendExactly(int fd, const void* data, size_t length);
// False when the stream ends first.
bool receiveExactly(int fd, void* data, size_t length);
// Reads until end of stream; returns the byte count.
uint64_t drain(int fd);
// Reads until end of stream, adding each piece to counted as it comes.
void drainCounting(int fd, std::atomic<uint64_t>& counted);
// Sends back what it reads until end of stream.
void echo(int fd);

} // namespace wendar::bench
