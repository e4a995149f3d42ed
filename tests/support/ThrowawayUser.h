#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace wendar::test {

// A local user account that exists only while the object lives (tests run as
// root). The name is "wdt<pid>x<n>", unique across test executables running
// at the same time; the account's comment carries the time it was made.
// Accounts left by a crashed test process are removed by its runner
// (run-test-program.sh, which finds them by their homes in the program's
// folder) or else by the next test process that makes one. The destructor kills the user's
// processes that run in this process's PID and mount namespaces (elsewhere the same user id may be a
// stranger's) and removes the account and its home folder.
class ThrowawayUser {
public:
    // Creates the account with home folder home (which must not exist yet; its
    // parent must be searchable by everyone), login shell /bin/bash and a random
    // password. madeAt: the time the account counts as made (tests of the
    // clean-up give an earlier one). Throws std::runtime_error on failure.
    explicit ThrowawayUser(const std::string& home,
                           std::chrono::system_clock::time_point madeAt = std::chrono::system_clock::now());
    ~ThrowawayUser();

    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    const std::string& name() const { return name_; }
    const std::string& home() const { return home_; }
    const std::string& password() const { return password_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

    // Runs shellCommand with /bin/sh as this user (runuser), in the home folder
    // with HOME, USER and LOGNAME set; returns stdout. Throws std::runtime_error
    // carrying stderr when it exits non-zero.
    std::string run(const std::string& shellCommand) const;

    // Throws std::runtime_error naming the account when this process no longer
    // holds the lock on the account's home folder (its descriptor closed by
    // mistake, or the home folder replaced): the next test program that makes
    // an account takes this one for a leftover and removes it with its home
    // while the test still uses it. The destructor checks it too and says so
    // on stderr.
    void checkItsLockIsHeld() const;

    // Removes accounts of earlier test processes that died without cleaning up.
    // A creator is known to run by the lock it holds on the account's home
    // folder (by its pid, for earlier versions that held none). An account
    // whose home folder cannot be opened here (a /tmp of the creator's own, or
    // one cleared since) counts as in use only while it is younger than the
    // longest time limit of a test program: no test runs longer.
    static void removeLeftovers();

private:
    // REQUIRES: the accounts lock held.
    static void removeLeftoversLocked();
    static void remove(const std::string& name, uid_t uid);
    // REQUIRES: the accounts lock held.
    static void removeLocked(const std::string& name, uid_t uid);
    void closeHomeLock();
    // Why the lock on the home folder is lost; empty while it is held.
    std::string lockLoss() const;

    std::string name_;
    std::string home_;
    std::string password_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    // flock held on the home folder while the account lives.
    int homeLock_ = -1;
    // The home folder that homeLock_ was opened on.
    dev_t homeDevice_ = 0;
    ino_t homeInode_ = 0;
};

} // namespace wendar::test
