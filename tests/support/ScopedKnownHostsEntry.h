#pragma once

#include <sys/types.h>

#include <string>

namespace wendar::test {

// Appends a line to the running user's real ~/.ssh/known_hosts and removes
// exactly that line again on destruction; the rest of the file stays as it
// was. The home folder comes from the password database, as ssh finds it, not
// from $HOME. ~/.ssh (0700) and known_hosts (0600) are created when missing;
// a known_hosts left empty is removed again.
//
// Test executables may run side by side: changes happen under a lock on the
// ~/.ssh folder, and the removal replaces the file atomically so a concurrent
// ssh never reads half a file.
class ScopedKnownHostsEntry {
public:
    explicit ScopedKnownHostsEntry(std::string line);
    // The same under another home folder (files it creates get the folder's
    // owner); for tests of this class and of code that takes a home folder.
    ScopedKnownHostsEntry(std::string line, const std::string& homeFolder);
    ~ScopedKnownHostsEntry();

    ScopedKnownHostsEntry(const ScopedKnownHostsEntry&) = delete;
    ScopedKnownHostsEntry& operator=(const ScopedKnownHostsEntry&) = delete;

    const std::string& line() const { return line_; }
    // The known_hosts file that was changed.
    const std::string& path() const { return path_; }

private:
    void add(const std::string& homeFolder, uid_t owner, gid_t group);

    std::string line_;
    std::string folder_;
    std::string path_;
};

} // namespace wendar::test
