#pragma once

#include <cstddef>
#include <vector>

namespace wendar {

// A kernel pipe that relayed bytes pass through with splice(2), so that they
// go from one socket to the other without being copied into the process.
// Owns both ends.
class SplicePipe {
public:
    SplicePipe() = default;
    ~SplicePipe();
    SplicePipe(SplicePipe&& other) noexcept;
    SplicePipe& operator=(SplicePipe&& other) noexcept;

    // A new non-blocking pipe that holds up to capacity bytes (less when the
    // system refuses that size); returns an errno value or 0.
    int open(std::size_t capacity);
    bool isOpen() const { return readEnd_ >= 0; }
    int readEnd() const { return readEnd_; }
    int writeEnd() const { return writeEnd_; }
    std::size_t capacity() const { return capacity_; }

private:
    void close();
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::size_t capacity_ = 0;
};

// Empty pipes kept for reuse, on the proxy's event loop thread: a connection
// holds a pipe only while bytes are on their way, so idle connections hold
// none and busy ones skip the pipe(2) call.
class SplicePipePool {
public:
    static constexpr std::size_t pipeCapacity = 256 * 1024;
    static constexpr std::size_t maximumKept = 64;

    // Throws nothing; returns an errno value or 0.
    int take(SplicePipe& into);
    // The pipe must be empty.
    void giveBack(SplicePipe& pipe);

private:
    std::vector<SplicePipe> pipes_;
};

} // namespace wendar
