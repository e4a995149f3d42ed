#pragma once

#include <memory>
#include <string>

namespace wendar::test {

class ChildProcess;
class TemporaryDirectory;

// gnome-keyring's Secret Service on the current session bus (start a
// PrivateSessionBus first), with an unlocked login keyring kept in a
// temporary folder: the running user's own keyrings are never touched.
// Returns once the service answers on the bus; stops it on destruction.
class GnomeKeyringDaemon {
public:
    GnomeKeyringDaemon();
    ~GnomeKeyringDaemon();

    GnomeKeyringDaemon(const GnomeKeyringDaemon&) = delete;
    GnomeKeyringDaemon& operator=(const GnomeKeyringDaemon&) = delete;

    // The secret of the item with these attribute values (secret-tool lookup), or "" when none.
    static std::string lookup(const std::string& service, const std::string& account);

private:
    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> daemon_;
};

} // namespace wendar::test
