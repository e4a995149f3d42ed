/*
 * Manages the two descriptors of a non-blocking kernel pipe, and a pool of such pipes. Opening
 * creates both ends and records the size the kernel granted. A move hands the descriptors over and
 * leaves the source closed. The pool hands out a kept pipe before it makes a new one, and closes
 * any pipe given back once it already keeps maximumKept.
 */
#include "services/networkproxy/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace wendar {

SplicePipe::~SplicePipe() { close(); }

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)), writeEnd_(std::exchange(other.writeEnd_, -1)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
    if (this != &other) {
        close();
        readEnd_ = std::exchange(other.readEnd_, -1);
        writeEnd_ = std::exchange(other.writeEnd_, -1);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

int SplicePipe::open(std::size_t capacity) {
    close();
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
        return errno;
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    int size = fcntl(writeEnd_, F_SETPIPE_SZ, int(capacity));
    if (size < 0) {
        size = fcntl(writeEnd_, F_GETPIPE_SZ);
    }
    // When both size calls fail, 65536 bytes is recorded as the capacity.
    capacity_ = size > 0 ? std::size_t(size) : 65536;
    return 0;
}

void SplicePipe::close() {
    // Only open sets the ends, and it sets both together, so a valid read end means the write end
    // is valid too.
    if (readEnd_ >= 0) {
        ::close(readEnd_);
        ::close(writeEnd_);
    }
    readEnd_ = writeEnd_ = -1;
    capacity_ = 0;
}

int SplicePipePool::take(SplicePipe& into) {
    if (pipes_.empty()) {
        return into.open(pipeCapacity);
    }
    // Move assignment first closes whatever into held, then takes the kept pipe's descriptors.
    into = std::move(pipes_.back());
    pipes_.pop_back();
    return 0;
}

void SplicePipePool::giveBack(SplicePipe& pipe) {
    if (pipes_.size() < maximumKept) {
        pipes_.push_back(std::move(pipe));
    } else {
        // Assigning an empty pipe closes the caller's descriptors through move assignment.
        pipe = SplicePipe();
    }
}

} // namespace wendar
