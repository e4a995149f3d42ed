/*
 * Turns each decoded request from the application into work on the one LoginFlow, the one
 * SshConnection, the forward listeners and the agent channel, and sends every answer through the
 * AppLink. Messages arrive through the AppLink delegate methods and go by type to a handle
 * overload. runRound, called after each loop round, advances the login, drops a dead connection
 * and starts the next queued login. Logins wait in queuedLogins_ while login_ is set, and
 * queuedLoginBytes_ is kept equal to the sum of their heldBytes. tearDown answers every owed login
 * and closes everything; Disconnect, shutDown and the destructor use it.
 */
#include "kestrossh/RequestDispatcher.h"

#include "kestrossh/Log.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace wendar::kestrossh {

namespace {

using S = KestroSSHServerMessage;

// Error text for the requests that need a live connection.
const std::string notConnected = "Not connected: log in first";

// Falls back to an empty name when the user database has no entry or no name; requestLogin then
// refuses it as an invalid user name.
std::string localUserName() {
    if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) {
        return entry->pw_name;
    }
    return {};
}

// A host name that can reach ssh -G and libssh safely: not empty, not an
// option, no white space or control characters.
bool isUsableHostname(const std::string& host) {
    if (host.empty() || host[0] == '-') {
        return false;
    }
    for (unsigned char c : host) {
        // 0x20 is included, so a space is refused in a host name; isUsableUserName below lets it
        // through.
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Like isUsableHostname, except that a space is allowed. Control characters and DEL are still
// refused, and a leading '-' is refused so the name cannot pass as an option.
bool isUsableUserName(const std::string& user) {
    if (user.empty() || user[0] == '-') {
        return false;
    }
    for (unsigned char c : user) {
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

} // namespace

RequestDispatcher::RequestDispatcher(EventLoop& loop, int appFd) : loop_(loop), link_(loop, appFd, *this) {}

RequestDispatcher::~RequestDispatcher() {
    // Set first: handleClientMessage and handleAppGone check it, so nothing that arrives while the
    // link closes starts new work or a second shutdown.
    shuttingDown_ = true;
    link_.close();
    tearDown("KestroSSH is ending");
    // The timers' callbacks capture this, so they must not outlive it.
    if (agentPatienceTimer_ != 0) {
        loop_.cancelTimer(agentPatienceTimer_);
    }
    if (agentLinkTimer_ != 0) {
        loop_.cancelTimer(agentLinkTimer_);
    }
}

bool RequestDispatcher::runRound() {
    bool progress = false;
    if (login_) {
        progress |= login_->advance();
        // A finished login is collected in the same round, so a queued one can start below without
        // waiting for another round.
        if (login_->isFinished()) {
            finishLogin();
            progress = true;
        }
    }
    if (connection_) {
        progress |= connection_->runRound();
        if (!connection_->isAlive()) {
            // The server or the network ended it; its users have answered.
            listeners_.clear();
            connection_.reset();
            progress = true;
        }
    }
    // Runs only when no login is under way, so requestLogin validates and starts the login instead
    // of queueing it again. Its bytes leave the tally first, keeping queuedLoginBytes_ equal to
    // the queue's sum.
    if (!login_ && !queuedLogins_.empty()) {
        LoginRequest next = std::move(queuedLogins_.front());
        queuedLogins_.pop_front();
        queuedLoginBytes_ -= next.heldBytes();
        requestLogin(std::move(next));
        progress = true;
    }
    updateAgentIntake();
    return progress;
}

void RequestDispatcher::updateAgentIntake() {
    auto agent = agent_.lock();
    // The link timer's callback only clears its id. The wake-up makes the loop run another round,
    // and that round's runRound arms the timer again while the agent still waits on the link.
    if (agent && !agent->isFinished() && agent->waitsOnTheLink() && agentLinkTimer_ == 0) {
        agentLinkTimer_ = loop_.addTimer(agentLinkLook, [this] { agentLinkTimer_ = 0; });
    }
    const size_t waiting = agent && !agent->isFinished() ? agent->bytesWaitingForAgent() : 0;
    // Two thresholds keep the hold from flapping: intake is held above 8 MiB, let in at or below 4
    // MiB, and left as it is in between. For example, a backlog falling from 9 MiB to 6 MiB stays
    // held until it reaches 4 MiB.
    if (waiting > maximumBytesWaitingForAgent) {
        link_.holdIntake(true);
    } else if (waiting <= maximumBytesWaitingForAgent / 2) {
        link_.holdIntake(false);
    }
    // Patience only counts while the link is held with bytes waiting; otherwise any pending
    // patience timer is dropped.
    if (waiting == 0 || !link_.intakeHeld()) {
        if (agentPatienceTimer_ != 0) {
            loop_.cancelTimer(agentPatienceTimer_);
            agentPatienceTimer_ = 0;
        }
        return;
    }
    // Time left before the agent counts as stuck: 30 s after it last took anything in, minus now.
    const auto patienceLeft = agent->nothingTakenInSince() + agentPatience - EventLoop::Clock::now();
    // The channel is closed only when the application's requests are queued behind the hold;
    // otherwise, even past the deadline, the check runs again after at least 1 s.
    if (patienceLeft <= EventLoop::Clock::duration::zero() && link_.hasRequestsWaiting()) {
        closeStuckAgentChannel(*agent);
        return;
    }
    if (agentPatienceTimer_ == 0) {
        // At least one second between checks. With 200 ms left the wait is 1000 ms; with 12.3 s
        // left it is 12300 ms.
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(patienceLeft),
                                   std::chrono::milliseconds(1000));
        agentPatienceTimer_ = loop_.addTimer(wait, [this] {
            agentPatienceTimer_ = 0;
            updateAgentIntake();
        });
    }
}

void RequestDispatcher::closeStuckAgentChannel(AgentChannel& agent) {
    const std::string patience = std::to_string(agentPatience.count()) + " s";
    logLine("the agent took in nothing for " + patience + " while " +
            std::to_string(agent.bytesWaitingForAgent()) +
            " bytes waited for it and the application's requests behind them: closing its channel");
    // The channel is abandoned and forgotten and the hold is lifted, so the frames queued behind
    // it are read again.
    agent.abandon("The agent took in nothing for " + patience);
    agent_.reset();
    link_.holdIntake(false);
    if (agentPatienceTimer_ != 0) {
        loop_.cancelTimer(agentPatienceTimer_);
        agentPatienceTimer_ = 0;
    }
}

void RequestDispatcher::handleClientMessage(KestroSSHClientMessage message) {
    if (shuttingDown_) {
        return;
    }
    complaints_.endRun();
    std::visit([this](auto& m) { handle(m); }, message.value);
}

void RequestDispatcher::handleUndecodableMessage(std::span<const uint8_t> payload,
                                                 const KestroSSHSocketMessageError& error) {
    const std::string complaint = "dropped a message that cannot be decoded: " + error.text();
    complaints_.log(complaint, complaint);
    // Without a request id no reply can be addressed, so only the log line remains.
    std::optional<uint32_t> requestId = KestroSSHClientMessage::requestIdOf(payload);
    if (!requestId) {
        return;
    }
    uint32_t id = *requestId;
    // The first payload byte picks the reply of the matching request kind, so the request still
    // gets a final answer though its fields could not be read. Kinds with no case here are only
    // logged.
    switch (payload[0]) {
    case 0x01:
        send(S::SetupPortForwardError{id, "Malformed setupPortForward request"});
        break;
    case 0x02:
        send(S::StopPortForwardAck{id});
        break;
    case 0x03:
        send(S::DisconnectAck{id});
        break;
    case 0x04:
        send(S::InitialPrivateKeyError{id, "Malformed initialPrivateKey request"});
        break;
    case 0x05:
        send(S::InitialPasswordError{id, "Malformed initialPassword request"});
        break;
    case 0x06:
        // An answer we cannot read counts as no answer: the login must not wait forever.
        if (login_) {
            login_->answerPassphrase(id, std::nullopt);
        }
        break;
    case 0x08:
        send(S::ExecuteCommandFailure{id, "Malformed executeCommand request"});
        break;
    case 0x09:
        send(S::ConnectKestroAgentFailure{id, "Malformed connectKestroAgent request"});
        break;
    default:
        break;
    }
}

void RequestDispatcher::handleAppGone() {
    if (!shuttingDown_) {
        // Only the first notice counts; once shutdown has begun, the link's end is expected and
        // ignored.
        complaints_.flush();
        logLine("the application closed the socket");
        shutDown();
    }
}

void RequestDispatcher::shutDown() {
    complaints_.flush();
    shuttingDown_ = true;
    link_.close();
    tearDown("KestroSSH is ending");
    loop_.stop();
}

uint32_t RequestDispatcher::askForPassphrase(const LoginRequest& request) {
    // Ids start at 1 and only grow. The id goes out with the question, and answerPassphrase is
    // later called with the id that came back.
    uint32_t id = nextPassphraseQuestionId_++;
    send(S::RequestPrivateKeyPassphrase{id, request.hostname, request.username, request.port});
    return id;
}

void RequestDispatcher::handle(M::SetupPortForward& m) {
    if (!isConnected()) {
        send(S::SetupPortForwardError{m.requestId, notConnected});
        return;
    }
    // A desired local port of 0 is accepted; the success reply carries the port the listener
    // reports.
    if (m.desiredLocalPort < 0 || m.desiredLocalPort > 65535 || m.port < 1 || m.port > 65535) {
        send(S::SetupPortForwardError{m.requestId, "Invalid port number"});
        return;
    }
    // Checked before opening, so the 513th forward is refused without touching a socket.
    if (listeners_.size() >= maximumPortForwards) {
        complaints_.log("forward refused", "forward request " + std::to_string(m.requestId) + " refused: " +
                                               std::to_string(listeners_.size()) + " forwards are open");
        send(S::SetupPortForwardError{m.requestId, "Too many port forwards: at most " +
                                                       std::to_string(maximumPortForwards) +
                                                       " can be open at once"});
        return;
    }
    // An empty target host means localhost. host and port are copied into the callback, so each
    // accepted connection can use them after this message is gone.
    std::string host = m.host.empty() ? "localhost" : m.host;
    int port = m.port;
    auto result = PortForwardListener::open(
        loop_, m.desiredLocalPort, forwardPlaces_,
        [this, host, port](int fd, int clientPort, std::unique_ptr<ForwardPlaces::Place> place) {
            forwardConnection(fd, clientPort, host, port, std::move(place));
        },
        complaints_);
    if (auto* error = std::get_if<std::string>(&result)) {
        complaints_.log("forward failed",
                        "forward request " + std::to_string(m.requestId) + " failed: " + *error);
        send(S::SetupPortForwardError{m.requestId, *error});
        return;
    }
    auto listener = std::move(std::get<std::unique_ptr<PortForwardListener>>(result));
    int localPort = listener->localPort();
    // Keyed by the listener's local port, which is the port StopPortForward names.
    listeners_[localPort] = std::move(listener);
    complaints_.log("forwarding", "forwarding 127.0.0.1:" + std::to_string(localPort) + " to " +
                                      shortened(host) + ":" + std::to_string(port));
    send(S::SetupPortForwardSuccess{m.requestId, localPort});
}

void RequestDispatcher::forwardConnection(int fd, int clientPort, const std::string& host, int port,
                                          std::unique_ptr<ForwardPlaces::Place> place) {
    if (!isConnected()) {
        ::close(fd); // the link is gone: it can never be served
        return;
    }
    connection_->add(std::make_shared<ForwardedConnection>(loop_, connection_->session(), fd, host, port,
                                                           "127.0.0.1", clientPort, std::move(place),
                                                           complaints_));
}

void RequestDispatcher::handle(M::StopPortForward& m) {
    // The ack goes out whether or not a listener existed on that port, so every stop request gets
    // exactly one reply.
    if (listeners_.erase(m.localPort) > 0) {
        complaints_.log("stopped forwarding", "stopped forwarding local port " + std::to_string(m.localPort));
    }
    send(S::StopPortForwardAck{m.requestId});
}

void RequestDispatcher::handle(M::Disconnect& m) {
    // tearDown answers every owed login first, so those replies go out before this ack.
    tearDown("Disconnected");
    send(S::DisconnectAck{m.requestId});
}

void RequestDispatcher::handle(M::InitialPrivateKey& m) {
    LoginRequest request;
    request.kind = LoginRequest::Kind::privateKey;
    request.id = m.requestId;
    request.hostname = m.hostname;
    request.username = m.username;
    request.port = m.port;
    request.publicKey = std::move(m.publicKey);
    // A vector's move hands over its one buffer; texts are copied and wiped.
    request.privateKey = std::move(m.privateKey);
    request.passphrase = takeSecret(m.passphrase);
    requestLogin(std::move(request));
}

void RequestDispatcher::handle(M::InitialPassword& m) {
    LoginRequest request;
    request.kind = LoginRequest::Kind::password;
    request.id = m.requestId;
    request.hostname = m.hostname;
    request.username = m.username;
    request.port = m.port;
    request.password = takeSecret(m.password);
    requestLogin(std::move(request));
}

void RequestDispatcher::handle(M::PassphraseResponse& m) {
    // answerPassphrase returns false for an id the running login did not ask. With no login
    // running, the answer is dropped in the same way.
    if (!login_ || !login_->answerPassphrase(m.requestId, takeSecret(m.passphrase))) {
        complaints_.log("passphrase answer for unknown question",
                        "passphrase answer for unknown question " + std::to_string(m.requestId));
    }
}

void RequestDispatcher::handle(M::KestroAgentData& m) {
    if (auto agent = agent_.lock(); agent && !agent->isFinished()) {
        agent->sendFromApp(std::move(m.bytes));
        if (agent->bytesWaitingForAgent() > maximumBytesWaitingForAgent) {
            // Not one frame more until the channel has taken its share.
            link_.holdIntake(true);
        }
        return;
    }
    // Warns once, however many frames are dropped, until the next ConnectKestroAgent clears the
    // flag.
    if (!warnedAboutAgentData_) {
        warnedAboutAgentData_ = true;
        complaints_.log("agent data dropped", "dropping agent data: no agent channel is open");
    }
}

void RequestDispatcher::handle(M::ExecuteCommand& m) {
    if (!isConnected()) {
        send(S::ExecuteCommandFailure{m.requestId, notConnected});
        return;
    }
    const size_t bytes = m.command.size() + (m.stdin ? m.stdin->size() : 0);
    // The byte bound applies only when something already waits, so one command of any size may
    // wait. With one 10 MiB command waiting, a 7 MiB command is refused (17 MiB is over 16 MiB),
    // though on its own it would pass.
    if (commandSlots_->waiting >= maximumWaitingCommands ||
        (commandSlots_->waiting > 0 && commandSlots_->waitingBytes + bytes > maximumWaitingCommandBytes)) {
        complaints_.log("command refused", "command request " + std::to_string(m.requestId) +
                                               " refused: " + std::to_string(commandSlots_->waiting) +
                                               " commands (" + std::to_string(commandSlots_->waitingBytes) +
                                               " bytes) are waiting");
        send(S::ExecuteCommandFailure{m.requestId, "Too many commands are waiting for the server"});
        return;
    }
    // commandSlots_ is shared with each RemoteCommand; the dispatcher itself never changes the
    // waiting counts.
    connection_->add(std::make_shared<RemoteCommand>(
        connection_->session(), m.requestId, std::move(m.command), std::move(m.stdin), commandSlots_,
        [this](KestroSSHServerMessage reply) { send(reply); }, complaints_));
}

void RequestDispatcher::handle(M::ConnectKestroAgent& m) {
    // A newer request replaces the old channel even when it then fails for want of a connection.
    if (auto old = agent_.lock()) {
        old->abandon("Replaced by a newer agent connection request");
    }
    agent_.reset();
    if (!isConnected()) {
        send(S::ConnectKestroAgentFailure{m.requestId, notConnected});
        return;
    }
    warnedAboutAgentData_ = false;
    // The channel is moved into the connection and agent_ keeps only a weak reference, so every
    // later use locks it first.
    auto agent = std::make_shared<AgentChannel>(
        connection_->session(), m.requestId, std::move(m.path),
        [this](KestroSSHServerMessage reply) { send(reply); }, [this] { return link_.pendingOutputBytes(); },
        [connection = connection_.get()] { return connection->bytesReceived(); }, complaints_);
    agent_ = agent;
    connection_->add(std::move(agent));
}

void RequestDispatcher::handle(M::Terminate&) {
    logLine("terminating on request");
    shutDown();
}

void RequestDispatcher::requestLogin(LoginRequest request) {
    if (login_) {
        // One login at a time; the others wait, a few of them.
        if (queuedLogins_.size() >= maximumWaitingLogins ||
            queuedLoginBytes_ + request.heldBytes() > maximumWaitingLoginBytes) {
            complaints_.log("login refused", "login request " + std::to_string(request.id) + " refused: " +
                                                 std::to_string(queuedLogins_.size()) + " logins (" +
                                                 std::to_string(queuedLoginBytes_) + " bytes) are waiting");
            replyToLogin(request, "Too many logins are waiting for the one under way");
            return;
        }
        // Queued as it is; validation waits until runRound starts it, and an invalid one gets its
        // error then.
        queuedLoginBytes_ += request.heldBytes();
        queuedLogins_.push_back(std::move(request));
        return;
    }
    // An absent or empty user name means the local account's name.
    std::string user = request.username.value_or("");
    if (user.empty()) {
        user = localUserName();
    }
    if (!isUsableHostname(request.hostname)) {
        replyToLogin(request, "Invalid host name");
        return;
    }
    if (!isUsableUserName(user)) {
        replyToLogin(request, "Invalid user name");
        return;
    }
    if (request.port < 1 || request.port > 65535) {
        replyToLogin(request, "Invalid port number " + std::to_string(request.port));
        return;
    }
    Destination destination{request.hostname, request.port, user};
    // A login to the live connection's own destination succeeds at once without a second session.
    // Any other destination is refused until a Disconnect.
    if (isConnected()) {
        if (connection_->destination() == destination) {
            complaints_.log("already logged in", "already logged in to " + destination.text());
            replyToLogin(request, std::nullopt);
        } else {
            replyToLogin(request, "Already connected to " + connection_->destination().text() +
                                      "; disconnect before logging in to another server");
        }
        return;
    }
    complaints_.log("logging in", "logging in to " + destination.text());
    login_ = std::make_unique<LoginFlow>(loop_, std::move(request), destination, *this, complaints_,
                                         endingProxyCommands_);
}

void RequestDispatcher::finishLogin() {
    // login_ is emptied first, so the flow is no longer current while its reply goes out, and the
    // local copy keeps it alive until request() and error() have been read.
    std::unique_ptr<LoginFlow> login = std::move(login_);
    if (!login->error()) {
        // Only a login without error hands its session to a new connection.
        connection_ = std::make_unique<SshConnection>(loop_, login->takeSession(), login->destination());
    }
    replyToLogin(login->request(), login->error());
}

void RequestDispatcher::replyToLogin(const LoginRequest& request, const std::optional<std::string>& error) {
    // The reply type follows the request kind, so key and password logins each get their own
    // success or error message.
    if (request.kind == LoginRequest::Kind::privateKey) {
        if (error) {
            send(S::InitialPrivateKeyError{request.id, *error});
        } else {
            send(S::InitialPrivateKeySuccess{request.id});
        }
    } else if (error) {
        send(S::InitialPasswordError{request.id, *error});
    } else {
        send(S::InitialPasswordSuccess{request.id});
    }
}

void RequestDispatcher::tearDown(const std::string& reason) {
    // A running login is aborted and collected through finishLogin like a finished one. Because
    // connection_ is closed below, even a login that ends without error leaves no connection
    // behind.
    if (login_) {
        login_->abort(reason);
        finishLogin();
    }
    while (!queuedLogins_.empty()) {
        // Each queued login gets reason as its error, in arrival order.
        replyToLogin(queuedLogins_.front(), reason);
        queuedLogins_.pop_front();
    }
    queuedLoginBytes_ = 0;
    // Listeners and the agent reference are dropped before the connection is closed with reason.
    listeners_.clear();
    agent_.reset();
    if (connection_) {
        connection_->close(reason);
        connection_.reset();
    }
}

} // namespace wendar::kestrossh
