/*
 * Puts a per-instance file layer in front of sqlite's default one. Each file opened through it is
 * one block: a File header first, then the system layer's own file, which does the real I/O. At
 * open, openFile picks one of three method tables: counted temporaries, plain forwarding, or
 * forwarding with the shared-memory index kept in this process. Opens made for this layer go
 * through a process-wide replacement of the system "open" call. That replacement checks a path
 * only while the opening thread's openingFor names this layer's State. The constructor installs it
 * before the layer is registered, so no file is opened without it.
 */
#include "shared/BoundedReadVfs.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace wendar {

// Shared by the registered vfs, through pAppData, and by every File it opens, through File::state.
// The two counters are atomics; refusedFile is set at most once.
struct BoundedReadVfs::State {
    sqlite3_vfs vfs{};
    sqlite3_vfs* system = nullptr;
    std::string name;
    std::uint64_t maximumTemporaryBytes = 0;
    bool privateWalIndex = false;
    std::atomic<std::uint64_t> temporaryBytes{0};
    std::atomic<bool> limitReached{false};
    std::string refusedFile;
};

namespace {

using State = BoundedReadVfs::State;

// sqlite's unix file layer opens every file through one replaceable "open"
// call. Ours checks the files that it opens for a bounded read (the thread
// says which read it is working for) and passes every other open through
// unchanged: the application's other sqlite users share the layer.
thread_local State* openingFor = nullptr;
// The system layer's own "open", saved by installCheckedOpen. It stays null if the replacement
// could not be installed, and then every constructor throws.
sqlite3_syscall_ptr systemOpen = nullptr;

// Marks the current thread as opening for one State, and restores the previous mark when the scope
// ends, including by an exception. A nested scope therefore returns to the outer one instead of
// clearing it.
class OpeningFor {
public:
    explicit OpeningFor(State& state) : previous_(openingFor) { openingFor = &state; }
    ~OpeningFor() { openingFor = previous_; }
    OpeningFor(const OpeningFor&) = delete;
    OpeningFor& operator=(const OpeningFor&) = delete;

private:
    State* previous_;
};

// Replaces the system "open" for every sqlite user in the process. Outside an OpeningFor scope,
// and for /dev/null, it only forwards the call.
int checkedOpen(const char* path, int flags, int mode) {
    auto open = reinterpret_cast<int (*)(const char*, int, int)>(systemOpen);
    State* state = openingFor;
    // sqlite fills a low descriptor number with /dev/null when the process has
    // its standard ones closed.
    if (state == nullptr || std::strcmp(path, "/dev/null") == 0) {
        return open(path, flags, mode);
    }
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer, so the check below is reached
    // at all.
    const int fd = open(path, flags | O_NONBLOCK, mode);
    if (fd < 0) {
        return fd;
    }
    struct stat info;
    // Anything but a regular file is closed again and reported as ENXIO, so sqlite sees an
    // ordinary open failure.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Only the first refused path is kept; later refusals leave it as it is.
        if (state->refusedFile.empty()) {
            state->refusedFile = path;
        }
        errno = ENXIO;
        return -1;
    }
    // Clears the added O_NONBLOCK unless the caller asked for it, so later reads on the descriptor
    // block as sqlite expects.
    if ((flags & O_NONBLOCK) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

// Runs once per process, against the system layer that the first constructor found. A failed
// install is not retried, so every later constructor throws too.
void installCheckedOpen(sqlite3_vfs* system) {
    static std::once_flag once;
    std::call_once(once, [system] {
        // Swapping a system call needs a version 3 layer that exposes xGetSystemCall.
        if (system->iVersion < 3 || system->xGetSystemCall == nullptr) {
            return;
        }
        systemOpen = system->xGetSystemCall(system, "open");
        // If sqlite refuses the swap, systemOpen is reset, so it is never set while the system
        // layer still uses its own open.
        if (systemOpen == nullptr ||
            system->xSetSystemCall(system, "open", reinterpret_cast<sqlite3_syscall_ptr>(checkedOpen)) !=
                SQLITE_OK) {
            systemOpen = nullptr;
        }
    });
    if (systemOpen == nullptr) {
        throw std::runtime_error("sqlite's file layer cannot open files without blocking");
    }
}

// The regions of a shared-memory index kept in this process.
struct PrivateIndex {
    // One buffer per region number, each of the size sqlite asked for. make_unique<char[]>
    // zero-fills it, as a fresh index needs.
    std::vector<std::unique_ptr<char[]>> regions;
};

// Our file, with the system layer's file right behind it (sqlite hands out
// 8-byte aligned memory for both).
struct File {
    // Must stay the first member: sqlite hands the layer a sqlite3_file*, and fileOf reads it as
    // the File that starts at the same address.
    sqlite3_file base;
    State* state;
    bool temporary;
    sqlite3_int64 counted; // of a temporary file: its bytes counted against the bound
    PrivateIndex* index;   // of the database with a private index
};

// Rounds the header up to a multiple of 8, so the system file behind it stays aligned: a 36-byte
// File gives (36 + 7) & ~7 = 40.
constexpr std::size_t fileSpace = (sizeof(File) + 7) & ~std::size_t(7);

File* fileOf(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* systemFile(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + fileSpace);
}
const sqlite3_io_methods& systemMethods(sqlite3_file* file) { return *systemFile(file)->pMethods; }

// Shared by all three tables. After the system file is closed, the bytes this file counted go back
// to the shared total, and a private index is freed.
int closeFile(sqlite3_file* file) {
    File* own = fileOf(file);
    const int result = systemMethods(file).xClose(systemFile(file));
    own->state->temporaryBytes -= std::uint64_t(own->counted);
    own->counted = 0;
    delete own->index;
    own->index = nullptr;
    return result;
}
int readFile(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return systemMethods(file).xRead(systemFile(file), buffer, amount, offset);
}
int writeFile(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* own = fileOf(file);
    // Only bytes past the highest end already counted add to the total; overwriting written bytes
    // costs nothing. For example, with counted 4096 and a write of 1024 at 4096, the growth is
    // 1024. With the total at 9000 and a bound of 10000, the new total would be 10024, so the
    // write fails as SQLITE_FULL and nothing reaches the system file.
    if (own->temporary && offset + amount > own->counted) {
        const std::uint64_t growth = std::uint64_t(offset + amount - own->counted);
        if (own->state->temporaryBytes + growth > own->state->maximumTemporaryBytes) {
            own->state->limitReached = true;
            return SQLITE_FULL;
        }
        own->state->temporaryBytes += growth;
        own->counted = offset + amount;
    }
    return systemMethods(file).xWrite(systemFile(file), data, amount, offset);
}
int truncateFile(sqlite3_file* file, sqlite3_int64 size) {
    File* own = fileOf(file);
    // Shrinking a temporary file gives its cut bytes back to the total, so a later regrowth is
    // counted again from the new size.
    if (own->temporary && size < own->counted) {
        own->state->temporaryBytes -= std::uint64_t(own->counted - size);
        own->counted = size;
    }
    return systemMethods(file).xTruncate(systemFile(file), size);
}
int syncFile(sqlite3_file* file, int flags) { return systemMethods(file).xSync(systemFile(file), flags); }
int fileSize(sqlite3_file* file, sqlite3_int64* size) { return systemMethods(file).xFileSize(systemFile(file), size); }
int lockFile(sqlite3_file* file, int level) { return systemMethods(file).xLock(systemFile(file), level); }
int unlockFile(sqlite3_file* file, int level) { return systemMethods(file).xUnlock(systemFile(file), level); }
int checkReservedLock(sqlite3_file* file, int* reserved) {
    return systemMethods(file).xCheckReservedLock(systemFile(file), reserved);
}
int fileControl(sqlite3_file* file, int operation, void* argument) {
    return systemMethods(file).xFileControl(systemFile(file), operation, argument);
}
int sectorSize(sqlite3_file* file) { return systemMethods(file).xSectorSize(systemFile(file)); }
int deviceCharacteristics(sqlite3_file* file) {
    return systemMethods(file).xDeviceCharacteristics(systemFile(file));
}

// The system layer opens the -shm file during the first map. The OpeningFor scope makes
// checkedOpen check that open as well, because this call comes after openFile's scope has ended.
int shmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
    if (systemMethods(file).iVersion < 2) {
        return SQLITE_IOERR_SHMMAP;
    }
    // The first map opens the -shm file.
    OpeningFor opening(*fileOf(file)->state);
    return systemMethods(file).xShmMap(systemFile(file), region, size, extend, mapped);
}
int shmLock(sqlite3_file* file, int offset, int count, int flags) {
    return systemMethods(file).xShmLock(systemFile(file), offset, count, flags);
}
void shmBarrier(sqlite3_file* file) { systemMethods(file).xShmBarrier(systemFile(file)); }
int shmUnmap(sqlite3_file* file, int deleteFlag) {
    return systemMethods(file).xShmUnmap(systemFile(file), deleteFlag);
}
int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** mapped) {
    // Without system support for mapping, no mapping is reported, and sqlite falls back to xRead.
    if (systemMethods(file).iVersion < 3) {
        *mapped = nullptr;
        return SQLITE_OK;
    }
    return systemMethods(file).xFetch(systemFile(file), offset, amount, mapped);
}
int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* mapped) {
    if (systemMethods(file).iVersion < 3) {
        return SQLITE_OK;
    }
    return systemMethods(file).xUnfetch(systemFile(file), offset, mapped);
}

// The index of a -wal that no writer has open, rebuilt here from the -wal by
// sqlite's recovery: nobody else uses it, so every lock is granted.
int privateShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
    // Allocates every missing region up to the one asked for; for example, with 1 region held,
    // region 2 adds two. A region not yet allocated, asked for without extend, is reported as
    // absent with a null mapping.
    PrivateIndex& index = *fileOf(file)->index;
    if (std::size_t(region) >= index.regions.size()) {
        if (!extend) {
            *mapped = nullptr;
            return SQLITE_OK;
        }
        while (index.regions.size() <= std::size_t(region)) {
            index.regions.push_back(std::make_unique<char[]>(std::size_t(size)));
        }
    }
    *mapped = index.regions[std::size_t(region)].get();
    return SQLITE_OK;
}
// No other connection can see this index, so every lock is granted.
int privateShmLock(sqlite3_file*, int, int, int) { return SQLITE_OK; }
// A full fence takes the place of the system layer's barrier between index writes and reads.
void privateShmBarrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
// Frees all regions, whatever deleteFlag says; nothing exists on disk to delete.
int privateShmUnmap(sqlite3_file* file, int) {
    fileOf(file)->index->regions.clear();
    return SQLITE_OK;
}

// Temporary files: counted, and never mapped (version 1 has no mapping).
const sqlite3_io_methods temporaryMethods = {
    1,           closeFile,  readFile,   writeFile, truncateFile, syncFile, fileSize, lockFile, unlockFile,
    checkReservedLock, fileControl, sectorSize, deviceCharacteristics, nullptr, nullptr, nullptr, nullptr,
    nullptr,     nullptr,
};
// Used for the journal and the -wal, and for a database without a private index: everything is
// forwarded, with shmMap adding the open check.
const sqlite3_io_methods passedOnMethods = {
    3,        closeFile,   readFile, writeFile, truncateFile, syncFile, fileSize, lockFile,   unlockFile,
    checkReservedLock, fileControl, sectorSize, deviceCharacteristics, shmMap, shmLock, shmBarrier,
    shmUnmap, fetch,       unfetch,
};
const sqlite3_io_methods privateIndexMethods = {
    3,        closeFile,   readFile, writeFile, truncateFile, syncFile, fileSize, lockFile, unlockFile,
    checkReservedLock, fileControl, sectorSize, deviceCharacteristics, privateShmMap, privateShmLock,
    privateShmBarrier, privateShmUnmap, fetch, unfetch,
};

State& stateOf(sqlite3_vfs* vfs) { return *static_cast<State*>(vfs->pAppData); }

// Zeroes the header, so base.pMethods stays null until the system open succeeds. sqlite does not
// close a file whose pMethods is null.
int openFile(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    State& state = stateOf(vfs);
    File* own = fileOf(file);
    std::memset(own, 0, sizeof(File));
    own->state = &state;
    // A null name or any of the temporary kinds counts as temporary, so its writes are counted
    // against the bound.
    const bool temporary = name == nullptr || (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                                                        SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL)) != 0;
    const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (!temporary && !database) {
        // A journal or a -wal beside the database: read when it is there,
        // never made.
        flags &= ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXCLUSIVE);
        flags |= SQLITE_OPEN_READONLY;
    }
    sqlite3_file* system = systemFile(file);
    OpeningFor opening(state);
    // Runs under OpeningFor, so every descriptor the system layer opens here passes checkedOpen.
    const int result = state.system->xOpen(state.system, name, system, flags, outFlags);
    if (system->pMethods == nullptr) {
        // A system open that leaves no methods set has failed, even if it returned SQLITE_OK, so
        // it is reported as SQLITE_CANTOPEN.
        return result == SQLITE_OK ? SQLITE_CANTOPEN : result;
    }
    own->temporary = temporary;
    if (temporary) {
        own->base.pMethods = &temporaryMethods;
    } else if (database && state.privateWalIndex) {
        own->index = new PrivateIndex();
        own->base.pMethods = &privateIndexMethods;
    } else {
        own->base.pMethods = &passedOnMethods;
    }
    return result;
}
// Nothing beside the database is ever removed (sqlite would remove a -wal
// beside an empty database, or one it has checkpointed).
int deleteFile(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }
// Like the calls below, this is forwarded unchanged to the system layer.
int accessFile(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
    return stateOf(vfs).system->xAccess(stateOf(vfs).system, name, flags, result);
}
int fullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return stateOf(vfs).system->xFullPathname(stateOf(vfs).system, name, size, out);
}
void* dlOpen(sqlite3_vfs* vfs, const char* name) { return stateOf(vfs).system->xDlOpen(stateOf(vfs).system, name); }
void dlError(sqlite3_vfs* vfs, int size, char* message) {
    stateOf(vfs).system->xDlError(stateOf(vfs).system, size, message);
}
void (*dlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
    return stateOf(vfs).system->xDlSym(stateOf(vfs).system, library, symbol);
}
void dlClose(sqlite3_vfs* vfs, void* library) { stateOf(vfs).system->xDlClose(stateOf(vfs).system, library); }
int randomness(sqlite3_vfs* vfs, int size, char* out) {
    return stateOf(vfs).system->xRandomness(stateOf(vfs).system, size, out);
}
int sleepFor(sqlite3_vfs* vfs, int microseconds) {
    return stateOf(vfs).system->xSleep(stateOf(vfs).system, microseconds);
}
int currentTime(sqlite3_vfs* vfs, double* now) { return stateOf(vfs).system->xCurrentTime(stateOf(vfs).system, now); }
int lastError(sqlite3_vfs* vfs, int size, char* message) {
    return stateOf(vfs).system->xGetLastError(stateOf(vfs).system, size, message);
}
int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now) {
    return stateOf(vfs).system->xCurrentTimeInt64(stateOf(vfs).system, now);
}

// Makes each instance's name unique: the first becomes "wendar-bounded-read-1", the second
// "wendar-bounded-read-2".
std::atomic<std::uint64_t> registrations{0};

} // namespace

BoundedReadVfs::BoundedReadVfs(std::uint64_t maximumTemporaryBytes, bool privateWalIndex)
    : state_(std::make_unique<State>()) {
    // sqlite3_vfs_find needs an initialized library. The default layer found here is the system
    // layer, and it must be version 2 or later to map a shared-memory index.
    sqlite3_initialize();
    State& state = *state_;
    state.system = sqlite3_vfs_find(nullptr);
    if (state.system == nullptr || state.system->iVersion < 2) {
        throw std::runtime_error("sqlite has no usable file layer");
    }
    installCheckedOpen(state.system);
    state.name = "wendar-bounded-read-" + std::to_string(++registrations);
    state.maximumTemporaryBytes = maximumTemporaryBytes;
    state.privateWalIndex = privateWalIndex;
    sqlite3_vfs& vfs = state.vfs;
    // Version 2 declares xCurrentTimeInt64 but none of the system-call members, so callers cannot
    // swap calls through this layer.
    vfs.iVersion = 2;
    // Each file block holds the rounded header and then the system layer's file.
    vfs.szOsFile = int(fileSpace) + state.system->szOsFile;
    vfs.mxPathname = state.system->mxPathname;
    vfs.zName = state.name.c_str();
    vfs.pAppData = &state;
    vfs.xOpen = openFile;
    vfs.xDelete = deleteFile;
    vfs.xAccess = accessFile;
    vfs.xFullPathname = fullPathname;
    vfs.xDlOpen = dlOpen;
    vfs.xDlError = dlError;
    vfs.xDlSym = dlSym;
    vfs.xDlClose = dlClose;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleepFor;
    vfs.xCurrentTime = currentTime;
    vfs.xGetLastError = lastError;
    vfs.xCurrentTimeInt64 = currentTimeInt64;
    // Registered with makeDflt 0: only connections that name this layer use it.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
        throw std::runtime_error("sqlite refused a file layer");
    }
}

// Unregistering before state_ is freed keeps sqlite from holding a vfs whose name and data are
// gone.
BoundedReadVfs::~BoundedReadVfs() { sqlite3_vfs_unregister(&state_->vfs); }

const char* BoundedReadVfs::name() const { return state_->name.c_str(); }

// Set by the first write refused for the bound, and never cleared.
bool BoundedReadVfs::temporaryLimitReached() const { return state_->limitReached; }

const std::string& BoundedReadVfs::refusedFile() const {
    return state_->refusedFile;
}

} // namespace wendar
