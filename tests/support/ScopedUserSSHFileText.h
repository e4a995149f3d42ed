#pragma once

#include <sys/types.h>

#include <string>

namespace wendar::test {

// Appends whole lines of text to a file in the running user's ~/.ssh
// (known_hosts, config, ...) and removes exactly that text again on
// destruction; the rest of the file stays as it was. The home folder comes
// from the password database, as ssh finds it, not from $HOME, and must be a
// PrivateHomeFolder's (or a home folder of the test's own is named): the real
// one is never written. ~/.ssh (0700) and the file (0600) are created when
// missing; a file left empty is removed.
//
// Test executables may run side by side: changes happen under a lock on the
// ~/.ssh folder, and the removal replaces the file atomically so a concurrent
// ssh never reads half a file.
class ScopedUserSSHFileText {
public:
    // text: one or more non-empty lines, each ending in a line feed. Throws
    // std::logic_error, writing nothing, unless PrivateHomeFolder::coversHome().
    ScopedUserSSHFileText(std::string fileName, std::string text);
    // The same under another home folder (files it creates get the folder's owner).
    ScopedUserSSHFileText(std::string fileName, std::string text, const std::string& homeFolder);
    ~ScopedUserSSHFileText();

    ScopedUserSSHFileText(const ScopedUserSSHFileText&) = delete;
    ScopedUserSSHFileText& operator=(const ScopedUserSSHFileText&) = delete;

    const std::string& text() const { return text_; }
    // The file that was changed.
    const std::string& path() const { return path_; }

private:
    void add(const std::string& homeFolder, uid_t owner, gid_t group);

    std::string fileName_;
    std::string text_;
    std::string folder_;
    std::string path_;
};

} // namespace wendar::test
