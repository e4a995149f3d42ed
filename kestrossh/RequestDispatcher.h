#pragma once

#include "kestrossh/AgentChannel.h"
#include "kestrossh/AppLink.h"
#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EndingProxyCommands.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/ForwardedConnection.h"
#include "kestrossh/LoginFlow.h"
#include "kestrossh/PortForwardListener.h"
#include "kestrossh/RemoteCommand.h"
#include "kestrossh/SshConnection.h"

#include <deque>
#include <map>
#include <memory>

namespace wendar::kestrossh {

// The heart of KestroSSH: takes each request from the application, starts the
// work for it and sees that every request with an id gets exactly one final
// reply of its kind, whatever happens to the connection meanwhile. One login
// runs at a time (later ones wait); there is at most one SSH connection.
class RequestDispatcher : public AppLink::Delegate, public LoginFlow::Delegate {
public:
    // Listeners of one connection at most: a session forwards a few dozen
    // ports, and each listener holds a descriptor and a port of this machine.
    static constexpr size_t maximumPortForwards = 512;
    static_assert(maximumPortForwards <= ForwardPlaces::forwardsAtMost, "the forwards' kept channels count on it");
    // Logins that may wait while one is under way, whose user may take long
    // over a passphrase. An application asks for one login at a time, so more
    // than a few waiting is a fault of its own, and each holds its texts and
    // key: a login past either bound gets its error at once.
    static constexpr size_t maximumWaitingLogins = 16;
    static constexpr size_t maximumWaitingLoginBytes = 16 * 1024 * 1024;
    // Commands that wait for a session channel (the server opens it, or has
    // its few sessions taken by running commands), each holding its text and
    // input. An application runs its commands one after another, so more
    // than a few waiting is a fault of its own: a command past either bound
    // gets its failure at once. One command waits whatever its size.
    static constexpr size_t maximumWaitingCommands = 64;
    static constexpr size_t maximumWaitingCommandBytes = 16 * 1024 * 1024;

    RequestDispatcher(EventLoop& loop, int appFd);
    ~RequestDispatcher() override;

    // Drives logins and the connection after each loop round.
    bool runRound();
    // Ends everything and stops the loop (terminate, end of stream, a signal).
    void shutDown();

private:
    using M = KestroSSHClientMessage;

    void handleClientMessage(KestroSSHClientMessage message) override;
    void handleUndecodableMessage(std::span<const uint8_t> payload, const KestroSSHSocketMessageError& error) override;
    void handleAppGone() override;
    uint32_t askForPassphrase(const LoginRequest& request) override;

    void handle(M::SetupPortForward& m);
    void handle(M::StopPortForward& m);
    void handle(M::Disconnect& m);
    void handle(M::InitialPrivateKey& m);
    void handle(M::InitialPassword& m);
    void handle(M::PassphraseResponse& m);
    void handle(M::KestroAgentData& m);
    void handle(M::ExecuteCommand& m);
    void handle(M::ConnectKestroAgent& m);
    void handle(M::Terminate& m);

    // Relays a connection accepted on a forward's local port in its place.
    void forwardConnection(int fd, int clientPort, const std::string& host, int port,
                           std::unique_ptr<ForwardPlaces::Place> place);

    void requestLogin(LoginRequest request);
    void startLogin(LoginRequest request);
    void finishLogin();
    void replyToLogin(const LoginRequest& request, const std::optional<std::string>& error);
    bool isConnected() const { return connection_ && connection_->isAlive(); }
    // Ends the login, the queued logins, forwards, channels and the connection,
    // answering every request still owed with reason.
    void tearDown(const std::string& reason);
    void send(const KestroSSHServerMessage& message) { link_.send(message); }
    // Holds the application's requests back while the agent channel has more of
    // its bytes than it may buffer (a backend package arrives faster than the
    // server takes it), and lets them in again once it has taken half.
    void updateAgentIntake();
    static constexpr size_t maximumBytesWaitingForAgent = 8 * 1024 * 1024;
    // An agent that takes in nothing this long while the application's
    // requests wait behind its bytes has stopped (or never reads): its
    // channel is closed, so that the rest (a question for the agent, a
    // forward, the end) gets through. The application, whose question then
    // goes unanswered, takes the agent for stopped itself far sooner.
    static constexpr std::chrono::seconds agentPatience{30};
    static constexpr std::chrono::milliseconds agentLinkLook{500};
    void closeStuckAgentChannel(AgentChannel& agent);

    EventLoop& loop_;
    AppLink link_;
    // The lines for what the application sends, however much of it: the log
    // stays small. Before the login and the connection, whose lines go here.
    ComplaintLog complaints_{loop_};
    // Before the login and the connection, whose ProxyCommands end here.
    EndingProxyCommands endingProxyCommands_{loop_, complaints_};
    std::unique_ptr<SshConnection> connection_;
    std::unique_ptr<LoginFlow> login_;
    std::deque<LoginRequest> queuedLogins_;
    size_t queuedLoginBytes_ = 0;
    std::map<int, std::unique_ptr<PortForwardListener>> listeners_;
    std::weak_ptr<AgentChannel> agent_;
    // Wakes the loop when the agent's patience may have run out.
    EventLoop::TimerId agentPatienceTimer_ = 0;
    // Wakes the loop now and then while the agent's oldest unanswered question
    // is on its way, so that the link's moving is seen and told.
    EventLoop::TimerId agentLinkTimer_ = 0;
    std::shared_ptr<CommandSlots> commandSlots_ = std::make_shared<CommandSlots>();
    std::shared_ptr<ForwardPlaces> forwardPlaces_ = std::make_shared<ForwardPlaces>();
    uint32_t nextPassphraseQuestionId_ = 1;
    bool warnedAboutAgentData_ = false;
    bool shuttingDown_ = false;
};

} // namespace wendar::kestrossh
