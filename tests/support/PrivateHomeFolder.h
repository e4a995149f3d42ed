#pragma once

#include <memory>
#include <string>

namespace wendar::test {

class TemporaryDirectory;

// Gives this test process, and every process it starts from now on, an empty
// home folder of its own in place of the running user's. OpenSSH, libssh and
// the services find ~/.ssh through the password database, not $HOME, so
// changing $HOME is not enough: the process moves into a mount namespace of
// its own and a fresh temporary folder is bind-mounted over the home folder
// the password database names. Everything written to "~/.ssh" (keys,
// known_hosts lines, config Host entries) lands in that folder and goes with
// it; the user's real home is never written. A test killed halfway leaves
// nothing in it either.
//
// Needs root (the tests run as root) and the main thread: the mount namespace
// belongs to the thread that moves and to what it starts later (the bus, the
// services, the SSH client). Throws std::runtime_error when it cannot, rather
// than going on with the real home.
class PrivateHomeFolder {
public:
    PrivateHomeFolder();
    ~PrivateHomeFolder();

    PrivateHomeFolder(const PrivateHomeFolder&) = delete;
    PrivateHomeFolder& operator=(const PrivateHomeFolder&) = delete;

    // The home folder as the password database names it (now the private one).
    const std::string& path() const { return path_; }

    // Whether the home folder that the password database names is, as the
    // calling thread sees it, the private folder of a PrivateHomeFolder that
    // lives: writing there cannot reach the running user's real files.
    static bool coversHome();

private:
    std::unique_ptr<TemporaryDirectory> folder_;
    std::string path_;
};

} // namespace wendar::test
