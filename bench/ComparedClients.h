#pragma once

#include "tests/kestrossh/KestroSSHTestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedKnownHostsEntry.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayUser.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wendar::bench {

// The two SSH clients that a benchmark compares, against one throwaway sshd on
// loopback: KestroSSH, driven the way the application drives it and run as a
// throwaway account whose ~/.ssh trusts the server (the running user's own
// ~/.ssh is never touched), and `ssh -N` with the same key and server.
class ComparedClients {
public:
    // Starts the server and logs KestroSSH in.
    ComparedClients();
    ~ComparedClients();
    ComparedClients(const ComparedClients&) = delete;
    ComparedClients& operator=(const ComparedClients&) = delete;

    test::SshdServer& sshd() { return *sshd_; }
    test::KestroSSHTestClient& kestroSSH() { return *kestroSSH_; }
    // A KestroSSH forward to a loopback port of the server's; returns its local port.
    int forwardThroughKestroSSH(int target);
    // Logs in a second KestroSSH, another build of it (e.g. one from before a
    // change), as the same account against the same server.
    void startBaseline(const std::string& executable);
    test::KestroSSHTestClient& baseline() { return *baseline_; }
    // Like forwardThroughKestroSSH, through the baseline.
    int forwardThroughBaseline(int target);
    // Starts `ssh -N` with one -L per target (a loopback port of the server's,
    // or the path of a unix socket there) and returns their local ports once
    // they accept.
    std::vector<int> startOpenSSH(const std::vector<std::string>& targets);
    pid_t openSSHPid() const;

private:
    int forwardThrough(test::KestroSSHTestClient& client, int target);

    std::unique_ptr<test::SshdServer> sshd_;
    test::TemporaryDirectory clientBase_{"wendar-bench-client-"};
    std::unique_ptr<test::ThrowawayUser> account_;
    std::unique_ptr<test::ScopedKnownHostsEntry> known_;
    std::unique_ptr<test::KestroSSHTestClient> kestroSSH_;
    std::unique_ptr<test::KestroSSHTestClient> baseline_;
    test::TemporaryDirectory folder_{"wendar-bench-"};
    std::unique_ptr<test::ChildProcess> ssh_;
    uint32_t nextRequestId_ = 2;
};

// "127.0.0.1:<port>", a target of startOpenSSH.
std::string loopbackTarget(int port);

} // namespace wendar::bench
