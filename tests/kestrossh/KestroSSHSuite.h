#pragma once

// Everything a KestroSSH suite needs: the suites below, the test client, the
// server-side peers and the names of the two message families.
#include "tests/kestrossh/KestroSSHTestClient.h"
#include "tests/kestrossh/ServerSidePeers.h"
#include "tests/support/ScopedKnownHostsEntry.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayUser.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>

namespace wendar::test {

using namespace std::chrono_literals;
using Client = KestroSSHClientMessage;
using Server = KestroSSHServerMessage;

// One throwaway sshd for a whole test suite, and a throwaway client account
// with its own home that KestroSSH runs as: its ~/.ssh is the one KestroSSH
// (and the ssh -G it runs) reads and writes, never the running user's.
class KestroSSHSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = std::make_unique<SshdServer>();
        clientBase_ = std::make_unique<TemporaryDirectory>("wendar-client-");
        ::chmod(clientBase_->path().c_str(), 0755);
        client_ = std::make_unique<ThrowawayUser>(clientBase_->file("home"));
        client_->run("mkdir -m 700 .ssh");
        KestroSSHTestClient::defaultRunAs = std::make_pair(client_->uid(), client_->gid());
    }
    static void TearDownTestSuite() {
        checkAccountLocks();
        KestroSSHTestClient::defaultRunAs.reset();
        client_.reset();
        clientBase_.reset();
        sshd_.reset();
    }
    // A case that closed a descriptor it did not own may have ended the lock
    // that keeps the suite's accounts from being removed as leftovers by
    // another test program: that case fails, not a later one whose logins fail.
    void TearDown() override { checkAccountLocks(); }
    static void checkAccountLocks() {
        if (sshd_) {
            EXPECT_NO_THROW(sshd_->checkAccountLockIsHeld());
        }
        if (client_) {
            EXPECT_NO_THROW(client_->checkItsLockIsHeld());
        }
    }
    static SshdServer& sshd() { return *sshd_; }
    static ThrowawayUser& client() { return *client_; }
    // The client account's home, for its known_hosts and config.
    static const std::string& clientHome() { return client_->home(); }

private:
    static inline std::unique_ptr<SshdServer> sshd_;
    static inline std::unique_ptr<TemporaryDirectory> clientBase_;
    static inline std::unique_ptr<ThrowawayUser> client_;
};

// The same with the server's host key in the client account's known_hosts, for
// suites that are not about host keys.
class TrustedKestroSSHSuite : public KestroSSHSuite {
protected:
    static void SetUpTestSuite() {
        KestroSSHSuite::SetUpTestSuite();
        known_ = std::make_unique<ScopedKnownHostsEntry>(sshd().hostKeyLine(), clientHome());
    }
    static void TearDownTestSuite() {
        known_.reset();
        KestroSSHSuite::TearDownTestSuite();
    }

private:
    static inline std::unique_ptr<ScopedKnownHostsEntry> known_;
};

} // namespace wendar::test
