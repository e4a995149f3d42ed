#pragma once

#include <memory>
#include <string>
#include <vector>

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
// The folders the test runs from and works in stay where they are, even when
// they lie in the home (a clone in root's home, mode 0700, is common): the
// source tree and the build tree as ctest names them (WENDAR_SOURCE_DIR,
// WENDAR_BUILD_DIR), the folder of the running executable and the temporary
// folder (TMPDIR, else /tmp). Each is mounted back at its own path inside the
// private folder; the rest of the home stays out of sight around them.
//
// Needs root (the tests run as root) and the main thread: the mount namespace
// belongs to the thread that moves and to what it starts later (the bus, the
// services, the SSH client). Throws std::runtime_error when it cannot, rather
// than going on with the real home (also when one of those folders is the home
// itself or holds it: no private home could leave it reachable).
class PrivateHomeFolder {
public:
    PrivateHomeFolder();
    ~PrivateHomeFolder();

    PrivateHomeFolder(const PrivateHomeFolder&) = delete;
    PrivateHomeFolder& operator=(const PrivateHomeFolder&) = delete;

    // The home folder as the password database names it (now the private one).
    const std::string& path() const { return path_; }

    // The folders of the real home that stay reachable in the private one, at
    // their own paths below path() (none when the test runs outside the home).
    const std::vector<std::string>& keptFolders() const { return keptFolders_; }

    // Whether the home folder that the password database names is, as the
    // calling thread sees it, the private folder of a PrivateHomeFolder that
    // lives: writing there cannot reach the running user's real files.
    static bool coversHome();

private:
    // Moves into a mount namespace of its own, mounts the folder over the home
    // and each of kept (real paths in home) back in it.
    void cover(const std::string& home, const std::vector<std::string>& kept);
    // Detaches the kept folders and removes the private folder.
    void leave();

    std::unique_ptr<TemporaryDirectory> folder_;
    std::string path_;
    std::vector<std::string> keptFolders_;
    // The folder that holds the private folder, and the private folder's name in it.
    int folderParent_ = -1;
    std::string folderName_;
};

} // namespace wendar::test
