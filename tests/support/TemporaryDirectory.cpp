/*
 * Makes a uniquely named folder under TMPDIR (or /tmp) with mkdtemp, and removes it with
 * everything in it on destruction.
 */
#include "tests/support/TemporaryDirectory.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace wendar::test {

TemporaryDirectory::TemporaryDirectory() : TemporaryDirectory("wendar-test-") {}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    removeTree(path_);
}

// Two walks, each with up to 32 descriptors and no symlinks followed, so a link is removed, never
// its target. The first opens every folder to its owner, parents before children so the walk can
// enter them; the second goes depth-first, unlinking entries and removing each folder after its
// contents. Failures are ignored and each callback returns 0 so the walk goes on.
void TemporaryDirectory::removeTree(const std::string& path) {
    // An empty path has nothing to remove.
    if (path.empty()) {
        return;
    }
    // A test may leave a folder without write or search permission for its
    // owner; as root that does not matter, otherwise open it up first.
    ::nftw(
        path.c_str(),
        [](const char* entry, const struct stat* info, int type, struct FTW*) {
            if (type == FTW_D || type == FTW_DNR) {
                ::chmod(entry, (info->st_mode & 07777) | S_IRWXU);
            }
            return 0;
        },
        32, FTW_PHYS);
    ::nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int type, struct FTW*) {
            if (type == FTW_DP) {
                ::rmdir(entry);
            } else {
                ::unlink(entry);
            }
            return 0;
        },
        32, FTW_DEPTH | FTW_PHYS);
}

} // namespace wendar::test
