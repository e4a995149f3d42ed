#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

namespace wendar::test {

// Writes into a loopback port (a forward's local end, say) as fast as the port
// takes the bytes, from a thread of its own, until it goes or, when given a
// size, until it has written that much and ended its stream. Throws
// std::runtime_error when the port does not accept the connection.
class LoopbackUpload {
public:
    explicit LoopbackUpload(int port, std::optional<uint64_t> size = std::nullopt);
    ~LoopbackUpload();
    LoopbackUpload(const LoopbackUpload&) = delete;
    LoopbackUpload& operator=(const LoopbackUpload&) = delete;

    // Bytes the port has taken so far.
    uint64_t sent() const { return sent_; }

private:
    void run();

    int fd_;
    std::optional<uint64_t> size_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

} // namespace wendar::test
