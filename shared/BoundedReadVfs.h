#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wendar {

// An sqlite file layer for one read of an untrusted database, over the
// system's own: open the database through it (its name()) and keep it until
// the database is closed. Registered under a name of its own while it lives,
// so that its bounds belong to the one connection that uses it.
//
// - Temporary files (sorting, ephemeral tables) together may grow to
//   maximumTemporaryBytes; a write past that fails as a full disk, and
//   temporaryLimitReached() tells that it was the bound. They are never
//   mapped into memory.
// - Nothing is created or deleted beside the database: journals and the -wal
//   file are opened only when they exist, and only for reading.
// - Every file that sqlite opens for this read (the database, a journal, the
//   -wal, the -shm index) is opened without waiting and must be a regular
//   file: a FIFO in its place would block the open for good, and the -shm is
//   opened under the lock of sqlite's whole file layer, which every other
//   connection of the process needs for its own opens. The open of anything
//   else fails, and refusedFile() names it.
// - With privateWalIndex, the database's shared-memory index (the -shm file)
//   is kept in this process's memory instead: for a -wal that no writer has
//   open, whose -shm is gone.
//
// Thread: any, one connection at a time.
class BoundedReadVfs {
public:
    BoundedReadVfs(std::uint64_t maximumTemporaryBytes, bool privateWalIndex);
    ~BoundedReadVfs();
    BoundedReadVfs(const BoundedReadVfs&) = delete;
    BoundedReadVfs& operator=(const BoundedReadVfs&) = delete;

    const char* name() const;
    bool temporaryLimitReached() const;
    // The first file that was refused as not a regular file; empty if none.
    const std::string& refusedFile() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace wendar
