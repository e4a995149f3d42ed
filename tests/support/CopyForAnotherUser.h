#pragma once

#include <string>

namespace wendar::test {

// Copies the file or folder tree at from to to (which must not exist yet, its
// missing parent folders are made), for another user to run and read: folders,
// the parents made among them, get mode 0755, files 0755 when their
// owner may run them and 0644 otherwise, set explicitly whatever the umask.
// Links are followed. The tests run as root from a checkout that may lie where
// no one else can enter (a clone in root's home, mode 0700, or one made under
// umask 077); a throwaway user reaches what it needs through such a copy, made
// in a folder of the test's own that everyone can pass through, and the
// checkout's modes stay as they are. Throws std::runtime_error when it cannot.
void copyForAnotherUser(const std::string& from, const std::string& to);

} // namespace wendar::test
