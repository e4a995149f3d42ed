#pragma once

#include "tests/support/ScopedKnownHostsEntry.h"
#include "tests/support/SshdServer.h"

#include <gtest/gtest.h>

#include <memory>

namespace wendar::test {

// One throwaway sshd for a whole test suite.
class KestroSSHSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sshd_ = std::make_unique<SshdServer>(); }
    static void TearDownTestSuite() { sshd_.reset(); }
    static SshdServer& sshd() { return *sshd_; }

private:
    static inline std::unique_ptr<SshdServer> sshd_;
};

// The same with the server's host key in the running user's known_hosts, for
// suites that are not about host keys.
class TrustedKestroSSHSuite : public KestroSSHSuite {
protected:
    static void SetUpTestSuite() {
        KestroSSHSuite::SetUpTestSuite();
        known_ = std::make_unique<ScopedKnownHostsEntry>(sshd().hostKeyLine());
    }
    static void TearDownTestSuite() {
        known_.reset();
        KestroSSHSuite::TearDownTestSuite();
    }

private:
    static inline std::unique_ptr<ScopedKnownHostsEntry> known_;
};

} // namespace wendar::test
