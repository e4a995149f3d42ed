#pragma once

#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EndingProxyCommands.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/LoginRequest.h"
#include "kestrossh/SshConfigQuery.h"
#include "kestrossh/SshHandles.h"

#include <memory>
#include <optional>
#include <string>

namespace wendar::kestrossh {

// One login, from the ssh configuration query through connecting, the host
// key check and authentication, driven without blocking: the dispatcher calls
// advance() after every loop round, and the flow moves on whenever libssh, the
// ssh -G child or the application (a passphrase answer) lets it.
//
// Key logins: the public key (when given) is offered first, so a key the
// server would refuse never costs a passphrase question; an encrypted key with
// no or a wrong passphrase is asked for (at most maxPassphraseQuestions times);
// when the key route fails, the SSH agent at SSH_AUTH_SOCK is tried. Password
// logins fall back to keyboard-interactive.
//
// A ProxyCommand of the user's ssh configuration is started here, not by
// libssh, whose disconnect waits for it to exit: the session owns it, and
// wherever the session is freed it goes to endingProxyCommands.
class LoginFlow {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Sends requestPrivateKeyPassphrase for this login; returns its id.
        virtual uint32_t askForPassphrase(const LoginRequest& request) = 0;
    };

    static constexpr int maxPassphraseQuestions = 3;

    // Its lines go through log. log and endingProxyCommands must outlive it,
    // and endingProxyCommands also the session it hands over.
    LoginFlow(EventLoop& loop, LoginRequest request, Destination destination, Delegate& delegate,
              ComplaintLog& log, EndingProxyCommands& endingProxyCommands);
    ~LoginFlow();
    LoginFlow(const LoginFlow&) = delete;
    LoginFlow& operator=(const LoginFlow&) = delete;

    // Moves on as far as possible; true when something changed.
    bool advance();
    // Hands a passphrase answer to the flow; false when it is not waiting for id.
    bool answerPassphrase(uint32_t id, std::optional<std::string> passphrase);
    // Ends the flow with an error (disconnect, terminate).
    void abort(const std::string& reason);

    bool isFinished() const { return step_ == Step::finished; }
    // After finishing: the error text, or none on success.
    const std::optional<std::string>& error() const { return error_; }
    const LoginRequest& request() const { return request_; }
    const Destination& destination() const { return destination_; }
    // After a successful finish: the logged-in session (non-blocking mode).
    SshSessionPtr takeSession() { return std::move(session_); }

private:
    enum class Step {
        queryConfig,
        connect,
        verifyHostKey,
        authNone,
        tryPublicKey,
        loadPrivateKey,
        waitPassphrase,
        authPublicKey,
        tryAgent,
        choosePasswordMethod,
        authPassword,
        authKbdint,
        finished,
    };
    enum class Outcome { again, moved };

    Outcome runStep();
    Outcome stepQueryConfig();
    Outcome stepConnect();
    Outcome stepAuthNone();
    Outcome stepTryPublicKey();
    Outcome stepLoadPrivateKey();
    Outcome stepAuthPublicKey();
    Outcome stepTryAgent();
    Outcome stepChoosePasswordMethod();
    Outcome stepAuthPassword();
    Outcome stepAuthKbdint();

    // Waiting, logged in or a broken connection, which every authentication
    // call handles alike; none for a refusal, which each step handles itself.
    std::optional<Outcome> sharedAuthOutcome(int rc);
    Outcome moveTo(Step step);
    Outcome succeed();
    Outcome fail(const std::string& message);
    Outcome keyRouteFailed(const std::string& message);
    std::string connectionError() const;
    bool createSession();
    // Starts the configured ProxyCommand, if any, for the session to use;
    // the error when it cannot.
    std::optional<std::string> startProxyCommand();
    void updateWatch();
    void armDeadline();

    EventLoop& loop_;
    LoginRequest request_;
    Destination destination_;
    Delegate& delegate_;
    ComplaintLog& log_;
    EndingProxyCommands& endingProxyCommands_;
    Step step_ = Step::queryConfig;
    std::optional<std::string> error_;

    std::unique_ptr<SshConfigQuery> query_;
    std::optional<HostKeySettings> settings_;
    SshSessionPtr session_;
    EventLoop::WatchId watchId_ = 0;
    int watchedFd_ = -1;
    EventLoop::TimerId deadlineTimer_ = 0;
    bool timedOut_ = false;

    int methods_ = 0;
    std::string keyText_;
    // Wipes every copy of the key, passphrase and password once the login ends.
    void wipeSecrets();
    SshKeyPtr publicKey_;
    SshKeyPtr privateKey_;
    std::optional<std::string> passphraseCandidate_;
    int passphraseQuestions_ = 0;
    std::optional<uint32_t> pendingQuestionId_;
    std::string keyRouteError_;
    int kbdintRounds_ = 0;
};

} // namespace wendar::kestrossh
