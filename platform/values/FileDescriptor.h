#pragma once

#include <unistd.h>

namespace wendar {

// Owns a file descriptor and closes it when it goes out of scope. A negative
// value owns nothing. Any thread; not shared.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) {
                ::close(fd_);
            }
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }
    // Gives the descriptor up to a caller that closes it (fdopendir, for one).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports the result; a failed close can mean lost data.
    bool close() { return ::close(release()) == 0; }

private:
    int fd_;
};

} // namespace wendar
