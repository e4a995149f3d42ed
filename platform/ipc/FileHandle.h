#pragma once

#include <memory>

namespace wendar::ipc {

// A descriptor received from or sent to another process. Copies share the one
// descriptor, which is closed when the last copy goes, so whoever receives a
// handle in a reply owns the descriptor without further bookkeeping. Code that
// keeps the descriptor beyond the handle's life duplicates it (dup) first.
class FileHandle {
public:
    FileHandle() = default;
    // Takes ownership of descriptor (closed with the last copy).
    static FileHandle adopt(int descriptor);

    bool isValid() const { return bool(owner_); }
    // -1 for an empty handle.
    int fileDescriptor() const;

    bool operator==(const FileHandle& other) const { return owner_ == other.owner_; }

private:
    struct Owner;
    std::shared_ptr<Owner> owner_;
};

} // namespace wendar::ipc
