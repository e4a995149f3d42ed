/*
 * Gives each adopted descriptor one shared owner that closes it once the last handle copy is gone.
 */
#include "platform/ipc/FileHandle.h"

#include <unistd.h>

namespace wendar::ipc {

struct FileHandle::Owner {
    int descriptor;
    explicit Owner(int d) : descriptor(d) {}
    ~Owner() {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
};

FileHandle FileHandle::adopt(int descriptor) {
    FileHandle handle;
    // A negative descriptor yields an empty handle, which reports -1 and closes nothing.
    if (descriptor >= 0) {
        handle.owner_ = std::make_shared<Owner>(descriptor);
    }
    return handle;
}

int FileHandle::fileDescriptor() const { return owner_ ? owner_->descriptor : -1; }

} // namespace wendar::ipc
