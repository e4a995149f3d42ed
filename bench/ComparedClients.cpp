/*
 * Sets up the clients a benchmark compares against one throwaway sshd. The constructor makes a
 * throwaway account under a temporary directory, trusts the server's host key in that account's
 * ~/.ssh and logs KestroSSH in as it. Forwards through either KestroSSH client go through
 * forwardThrough, which numbers every SetupPortForward request from one shared counter.
 * startOpenSSH runs ssh -N with a known_hosts file of its own and one -L per target. The
 * destructor stops the clients before clearing defaultRunAs.
 */
#include "bench/ComparedClients.h"

#include "tests/kestrossh/ServerSidePeers.h"
#include "tests/support/FreePort.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace wendar::bench {

using namespace wendar::test;

ComparedClients::ComparedClients() : sshd_(std::make_unique<SshdServer>()) {
    ::chmod(clientBase_.path().c_str(), 0755);
    account_ = std::make_unique<ThrowawayUser>(clientBase_.file("home"));
    account_->run("mkdir -m 700 .ssh");
    // This is set before kestroSSH_ is constructed, so that client starts as the account's uid and
    // gid.
    KestroSSHTestClient::defaultRunAs = std::make_pair(account_->uid(), account_->gid());
    known_ = std::make_unique<ScopedKnownHostsEntry>(sshd_->hostKeyLine(), account_->home());
    kestroSSH_ = std::make_unique<KestroSSHTestClient>();
    logInWithKey(*kestroSSH_, *sshd_);
}

// ssh goes first, then the baseline, then KestroSSH, and only then is defaultRunAs cleared.
ComparedClients::~ComparedClients() {
    ssh_.reset();
    baseline_.reset();
    kestroSSH_.reset();
    KestroSSHTestClient::defaultRunAs.reset();
}

int ComparedClients::forwardThroughKestroSSH(int target) {
    return forwardThrough(*kestroSSH_, target);
}

void ComparedClients::startBaseline(const std::string& executable) {
    KestroSSHTestClient::Options options;
    options.executable = executable;
    baseline_ = std::make_unique<KestroSSHTestClient>(options);
    logInWithKey(*baseline_, *sshd_);
}

int ComparedClients::forwardThroughBaseline(int target) {
    return forwardThrough(*baseline_, target);
}

int ComparedClients::forwardThrough(KestroSSHTestClient& client, int target) {
    // Request ids start at 2 and rise by one per forward across both clients; the reply is matched
    // by that id.
    const uint32_t id = nextRequestId_++;
    // The local port is sent as 0, and the port actually used comes back as assignedLocalPort.
    client.send(KestroSSHClientMessage::SetupPortForward{id, 0, "127.0.0.1", target});
    auto reply = client.receiveReply(id);
    if (auto* success = reply.getIf<KestroSSHServerMessage::SetupPortForwardSuccess>()) {
        return success->assignedLocalPort;
    }
    // Any reply other than success throws, carrying the client's log.
    throw std::runtime_error("KestroSSH's forward failed\n" + client.log());
}

std::vector<int> ComparedClients::startOpenSSH(const std::vector<std::string>& targets) {
    // Only this server's key is trusted, with strict checking and BatchMode, so ssh never prompts;
    // -F /dev/null keeps the running user's ssh config out.
    std::ofstream(folder_.file("known_hosts")) << sshd_->hostKeyLine() << "\n";
    std::vector<std::string> command = {"ssh", "-N",
                                        "-F",  "/dev/null",
                                        "-o",  "BatchMode=yes",
                                        "-o",  "ExitOnForwardFailure=yes",
                                        "-o",  "UserKnownHostsFile=" + folder_.file("known_hosts"),
                                        "-o",  "StrictHostKeyChecking=yes",
                                        "-i",  sshd_->privateKeyPath(),
                                        "-p",  std::to_string(sshd_->port())};
    std::vector<int> ports;
    for (const std::string& target : targets) {
        ports.push_back(freeLoopbackPort());
        command.push_back("-L");
        command.push_back(loopbackTarget(ports.back()) + ":" + target);
    }
    command.push_back(sshd_->userName() + "@127.0.0.1");
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::null;
    // Without SSH_AUTH_SOCK, ssh cannot use an agent of the running user.
    options.unsetEnvironment = {"SSH_AUTH_SOCK"};
    ssh_ = std::make_unique<ChildProcess>(command, options);
    // The last forward is ready once its port accepts (ssh listens on all of
    // them before it goes on); the probe is a connection its target sees.
    for (int i = 0; i < 500 && !ports.empty() && !loopbackPortAccepts(ports.back()); ++i) {
        // The wait is at most 500 × 10 ms, about five seconds, and the ports are returned whether
        // or not the last one accepted.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ports;
}

pid_t ComparedClients::openSSHPid() const {
    // Returns -1 when ssh was never started.
    return ssh_ ? ssh_->pid() : -1;
}

std::string loopbackTarget(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

} // namespace wendar::bench
