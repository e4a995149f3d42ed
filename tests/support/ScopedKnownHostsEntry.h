#pragma once

#include "tests/support/ScopedUserSSHFileText.h"

#include <string>

namespace wendar::test {

// Adds one line to the running user's ~/.ssh/known_hosts, which must be a
// PrivateHomeFolder's, for the life of the object (see ScopedUserSSHFileText
// for the rules).
class ScopedKnownHostsEntry {
public:
    explicit ScopedKnownHostsEntry(std::string line);
    // The same under another home folder; for tests of code that takes a home folder.
    ScopedKnownHostsEntry(std::string line, const std::string& homeFolder);

    const std::string& line() const { return line_; }
    const std::string& path() const { return text_.path(); }

private:
    static std::string checked(const std::string& line);

    std::string line_;
    ScopedUserSSHFileText text_;
};

// Adds a block of ssh configuration ("Host ..." and its indented lines) to the
// running user's ~/.ssh/config, which must be a PrivateHomeFolder's, for the
// life of the object.
class ScopedSSHConfigEntry {
public:
    explicit ScopedSSHConfigEntry(std::string block) : text_("config", std::move(block)) {}
    const std::string& path() const { return text_.path(); }

private:
    ScopedUserSSHFileText text_;
};

} // namespace wendar::test
