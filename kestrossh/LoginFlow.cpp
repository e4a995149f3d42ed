/*
 * Runs one SSH login as a step machine without blocking. advance() runs one step handler after
 * another until one returns again or the flow finishes. First the configuration query supplies
 * host key settings; then the session is built (with any ProxyCommand), connected and checked
 * against known hosts, and authentication takes either the key route (public key probe, private
 * key with passphrase questions, then the agent) or the password route (password, then
 * keyboard-interactive). Each moveTo rearms a per-step deadline, which advance checks. Both
 * succeed and fail end at finished and wipe the secrets, but fail also drops the session, and
 * updateWatch keeps the loop watching the socket only while a step reads it.
 */
#include "kestrossh/LoginFlow.h"

#include "kestrossh/HostKeyCheck.h"
#include "kestrossh/Log.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>

namespace wendar::kestrossh {

namespace {

// How long one network step (connecting, key exchange, one authentication
// exchange) may take before the login gives up.
constexpr auto networkStepLimit = std::chrono::seconds(30);

// Used by both the key and the password route when the server answers SSH_AUTH_PARTIAL, that is,
// when it accepted the credential but wants more.
const char* const furtherStepUnsupported =
    "The server asks for a further authentication step, which is not supported";

} // namespace

// Only key requests are prepared here. The key text is copied into keyText_ and the passphrase
// becomes the first candidate, so stepLoadPrivateKey can try it before asking the user.
LoginFlow::LoginFlow(EventLoop& loop, LoginRequest request, Destination destination, Delegate& delegate,
                     ComplaintLog& log, EndingProxyCommands& endingProxyCommands)
    : loop_(loop), request_(std::move(request)), destination_(std::move(destination)), delegate_(delegate),
      log_(log), endingProxyCommands_(endingProxyCommands) {
    if (request_.kind == LoginRequest::Kind::privateKey) {
        // From a pointer range: an iterator range of bytes goes through a temporary
        // string that is freed unwiped.
        keyText_.assign(reinterpret_cast<const char*>(request_.privateKey.data()), request_.privateKey.size());
        // The bytes now live in keyText_, which the destructor and wipeSecrets wipe, so the
        // request's copy is wiped at once.
        wipe(request_.privateKey);
        passphraseCandidate_ = takeSecret(request_.passphrase);
        if (request_.publicKey) {
            std::string publicText(request_.publicKey->begin(), request_.publicKey->end());
            publicKey_ = importPublicKey(publicText);
            // An unreadable public key only costs the probe: publicKey_ stays empty and
            // stepAuthNone goes straight to loadPrivateKey.
            if (!publicKey_) {
                log_.log("public key unreadable", "ignoring a public key that cannot be read");
            }
        }
    }
}

// Unwatching and cancelling first keeps the loop from calling back into a freed flow. After
// takeSession, session_ is empty, so a session that was handed over is not disconnected here.
LoginFlow::~LoginFlow() {
    if (watchId_) {
        loop_.unwatch(watchId_);
    }
    if (deadlineTimer_) {
        loop_.cancelTimer(deadlineTimer_);
    }
    wipe(keyText_);
    if (passphraseCandidate_) {
        wipe(*passphraseCandidate_);
    }
    if (session_) {
        ssh_disconnect(session_.get());
    }
}

// One call can pass several steps. For example, a finished connect moves to verifyHostKey, then to
// authNone, and the loop stops where libssh reports again. progress is true when at least one step
// moved.
bool LoginFlow::advance() {
    bool progress = false;
    while (step_ != Step::finished) {
        // The timer only sets timedOut_, and the flow ends here, before the next step runs.
        // waitPassphrase is exempt because the user has no time limit there.
        if (timedOut_ && step_ != Step::waitPassphrase) {
            fail("Timed out while logging in to " + shortened(destination_.hostname) + " port " +
                 std::to_string(destination_.port));
            progress = true;
            break;
        }
        if (runStep() == Outcome::again) {
            break;
        }
        progress = true;
    }
    // Runs after every call, even one that did nothing, so the socket's events follow the current
    // step and libssh's pending writes.
    updateWatch();
    return progress;
}

// A stale or mismatched id has its passphrase wiped and is ignored. The flow only moves on at the
// next advance(), because this method changes the step but runs none.
bool LoginFlow::answerPassphrase(uint32_t id, std::optional<std::string> passphrase) {
    if (step_ != Step::waitPassphrase || pendingQuestionId_ != id) {
        if (passphrase) {
            wipe(*passphrase);
        }
        return false;
    }
    // Cleared before anything else, so a second answer with the same id returns false.
    pendingQuestionId_.reset();
    if (!passphrase) {
        log_.log("passphrase question cancelled", "passphrase question cancelled for " + destination_.text());
        keyRouteFailed("Passphrase entry was cancelled; the private key could not be used");
        return true;
    }
    // An earlier candidate, such as a wrong passphrase, is wiped before the new answer replaces
    // it.
    if (passphraseCandidate_) {
        wipe(*passphraseCandidate_);
    }
    passphraseCandidate_ = takeSecret(passphrase);
    moveTo(Step::loadPrivateKey);
    return true;
}

void LoginFlow::abort(const std::string& reason) {
    // A finished flow keeps its first result: aborting after success or failure changes nothing.
    if (step_ != Step::finished) {
        fail(reason);
        updateWatch();
    }
}

LoginFlow::Outcome LoginFlow::runStep() {
    switch (step_) {
    case Step::queryConfig:
        return stepQueryConfig();
    case Step::connect:
        return stepConnect();
    case Step::verifyHostKey: {
        // Runs only after connect returned SSH_OK. A refused key ends the login with the verdict's
        // own message.
        HostKeyVerdict verdict = checkHostKey(session_.get(), *settings_, destination_.hostname,
                                              destination_.port, destination_.user);
        if (!verdict.accepted) {
            return fail(verdict.message);
        }
        return moveTo(Step::authNone);
    }
    case Step::authNone:
        return stepAuthNone();
    case Step::tryPublicKey:
        return stepTryPublicKey();
    case Step::loadPrivateKey:
        return stepLoadPrivateKey();
    case Step::waitPassphrase:
        return Outcome::again;
    case Step::authPublicKey:
        return stepAuthPublicKey();
    case Step::tryAgent:
        return stepTryAgent();
    case Step::choosePasswordMethod:
        return stepChoosePasswordMethod();
    case Step::authPassword:
        return stepAuthPassword();
    case Step::authKbdint:
        return stepAuthKbdint();
    case Step::finished:
        break;
    }
    return Outcome::again;
}

LoginFlow::Outcome LoginFlow::stepQueryConfig() {
    // The second phase: the query's callback has filled settings_, so the query is dropped and the
    // session is built with those settings.
    if (settings_) {
        query_.reset();
        if (!createSession()) {
            return fail("Could not set up the SSH session for " + shortened(destination_.hostname));
        }
        if (auto error = startProxyCommand()) {
            return fail("Could not connect to " + shortened(destination_.hostname) + " port " +
                        std::to_string(destination_.port) + ": " + *error);
        }
        return moveTo(Step::connect);
    }
    // The query is created only once; while it runs, each call returns again and the loop waits
    // for its callback.
    if (!query_) {
        query_ = std::make_unique<SshConfigQuery>(
            loop_, destination_.hostname, destination_.port, destination_.user,
            [this](HostKeySettings settings) { settings_ = std::move(settings); });
    }
    return Outcome::again;
}

// Order matters here. The cipher list is set before parse_config so a configured Ciphers line can
// replace it, while port, user and known hosts are set after it so the destination wins. Fails
// only if the session or the host name cannot be set.
bool LoginFlow::createSession() {
    session_.reset(ssh_new());
    if (!session_) {
        return false;
    }
    ssh_session s = session_.get();
    int verbosity = SSH_LOG_NOLOG;
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    if (ssh_options_set(s, SSH_OPTIONS_HOST, destination_.hostname.c_str()) != SSH_OK) {
        return false;
    }
    // The same ciphers as libssh's own list, with the AES-GCM ones first:
    // processors with AES instructions run them several times faster than
    // ChaCha20-Poly1305, which is what bulk transfers through a forward feel.
    // A Ciphers line in the user's configuration still wins.
    const char* ciphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                          "aes256-ctr,aes192-ctr,aes128-ctr";
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    // The user's ssh configuration (ciphers, ProxyCommand, known hosts files...)
    // first; the destination the application asked for wins over it.
    ssh_options_parse_config(s, nullptr);
    unsigned int port = static_cast<unsigned int>(destination_.port);
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, destination_.user.c_str());
    // Each libssh option takes a single path, so only the first file of each list is passed.
    if (!settings_->userKnownHostsFiles.empty()) {
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, settings_->userKnownHostsFiles.front().c_str());
    }
    if (!settings_->globalKnownHostsFiles.empty()) {
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, settings_->globalKnownHostsFiles.front().c_str());
    }
    int strict = 1;
    ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
    int noDelay = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &noDelay);
    // In non-blocking mode, connect and the authentication calls return SSH_AGAIN or
    // SSH_AUTH_AGAIN instead of waiting, and the steps turn that into Outcome::again.
    ssh_set_blocking(s, 0);
    return true;
}

// Returns nullopt both for a direct connection and for a started command. The configured command
// is read, expanded with the session's tokens and started here, and its socket becomes the
// session's descriptor.
std::optional<std::string> LoginFlow::startProxyCommand() {
    ssh_session s = session_.get();
    char* configured = nullptr;
    if (ssh_options_get(s, SSH_OPTIONS_PROXYCOMMAND, &configured) != SSH_OK) {
        return std::nullopt; // none: a direct connection
    }
    SshCharPtr command(configured);
    // Setting the option to "none" keeps libssh from starting the command itself once it connects.
    ssh_options_set(s, SSH_OPTIONS_PROXYCOMMAND, "none");
    try {
        auto proxyCommand = std::make_unique<ProxyCommand>(
            expandProxyCommand(command.get(), ProxyCommandTokens::of(s)), endingProxyCommands_);
        int socket = proxyCommand->socket();
        if (ssh_options_set(s, SSH_OPTIONS_FD, &socket) != SSH_OK) {
            return "libssh does not take the ProxyCommand's socket";
        }
        // The deleter takes the command only after libssh accepted its socket; on the earlier
        // return the local unique_ptr still owns it.
        session_.get_deleter().proxyCommand = std::move(proxyCommand);
    } catch (const ProxyCommandError& error) {
        return error.message;
    }
    return std::nullopt;
}

LoginFlow::Outcome LoginFlow::stepConnect() {
    // Called again on every advance until it stops returning SSH_AGAIN. The deadline armed by
    // moveTo bounds the whole wait.
    int rc = ssh_connect(session_.get());
    if (rc == SSH_AGAIN) {
        return Outcome::again;
    }
    if (rc != SSH_OK) {
        return fail("Could not connect to " + shortened(destination_.hostname) + " port " +
                    std::to_string(destination_.port) + ": " + connectionError());
    }
    return moveTo(Step::verifyHostKey);
}

LoginFlow::Outcome LoginFlow::stepAuthNone() {
    // The "none" attempt either logs in outright or makes the server send its method list, which
    // ssh_userauth_list reads below.
    int rc = ssh_userauth_none(session_.get(), nullptr);
    if (auto settled = sharedAuthOutcome(rc)) {
        return *settled;
    }
    methods_ = ssh_userauth_list(session_.get(), nullptr);
    if (request_.kind == LoginRequest::Kind::password) {
        return moveTo(Step::choosePasswordMethod);
    }
    if (!(methods_ & SSH_AUTH_METHOD_PUBLICKEY)) {
        return fail("Authentication failed: the server does not accept key authentication");
    }
    // With a readable public key the server is asked first, so a key it would refuse never leads
    // to a passphrase question.
    return moveTo(publicKey_ ? Step::tryPublicKey : Step::loadPrivateKey);
}

LoginFlow::Outcome LoginFlow::stepTryPublicKey() {
    // Offers the public key without a signature. SSH_AUTH_SUCCESS here only means the server would
    // take this key, so the private key is loaded next.
    int rc = ssh_userauth_try_publickey(session_.get(), nullptr, publicKey_.get());
    if (rc == SSH_AUTH_AGAIN) {
        return Outcome::again;
    }
    if (rc == SSH_AUTH_SUCCESS) {
        return moveTo(Step::loadPrivateKey);
    }
    if (rc == SSH_AUTH_ERROR) {
        return fail("Authentication failed: " + connectionError());
    }
    return keyRouteFailed("Permission denied: the server does not accept this key");
}

LoginFlow::Outcome LoginFlow::stepLoadPrivateKey() {
    // Trace: suppose an encrypted key and a wrong passphrase in the request. The import fails and
    // question 1 is asked. Two more wrong answers lead to questions 2 and 3. The fourth failed
    // import finds passphraseQuestions_ at 3 and ends the key route.
    bool encrypted = isEncryptedPrivateKey(keyText_);
    if (!encrypted || passphraseCandidate_) {
        privateKey_ = importPrivateKey(keyText_, passphraseCandidate_);
        if (privateKey_) {
            return moveTo(Step::authPublicKey);
        }
        // A plain key that cannot be imported will not get better with a passphrase, so no
        // question is asked.
        if (!encrypted) {
            return keyRouteFailed("The private key cannot be read: unsupported format or damaged file");
        }
    }
    if (passphraseQuestions_ >= maxPassphraseQuestions) {
        return keyRouteFailed("Wrong passphrase for the private key");
    }
    ++passphraseQuestions_;
    pendingQuestionId_ = delegate_.askForPassphrase(request_);
    // The step is set directly, not through moveTo, so no deadline is armed. The old timer is
    // cancelled and timedOut_ is cleared, so an expiry from before the question cannot end the
    // flow once the answer comes.
    step_ = Step::waitPassphrase;
    if (deadlineTimer_) {
        loop_.cancelTimer(deadlineTimer_); // the user may take their time
        deadlineTimer_ = 0;
    }
    timedOut_ = false;
    return Outcome::moved;
}

LoginFlow::Outcome LoginFlow::stepAuthPublicKey() {
    int rc = ssh_userauth_publickey(session_.get(), nullptr, privateKey_.get());
    if (auto settled = sharedAuthOutcome(rc)) {
        return *settled;
    }
    if (rc == SSH_AUTH_PARTIAL) {
        return keyRouteFailed(furtherStepUnsupported);
    }
    return keyRouteFailed("Permission denied: the server does not accept this key");
}

// The message is kept so that a failed agent attempt can still report why the key was refused. The
// agent is tried only when SSH_AUTH_SOCK is set and not empty, and the server listed publickey;
// otherwise the login fails with this message.
LoginFlow::Outcome LoginFlow::keyRouteFailed(const std::string& message) {
    keyRouteError_ = message;
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    if (agent && *agent && (methods_ & SSH_AUTH_METHOD_PUBLICKEY)) {
        return moveTo(Step::tryAgent);
    }
    return fail(message);
}

LoginFlow::Outcome LoginFlow::stepTryAgent() {
    // Any result other than again or success, a broken connection included, ends with the key
    // route's error.
    int rc = ssh_userauth_agent(session_.get(), nullptr);
    if (rc == SSH_AUTH_AGAIN) {
        return Outcome::again;
    }
    if (rc == SSH_AUTH_SUCCESS) {
        log_.log("logged in with the agent", "logged in with a key of the SSH agent");
        return succeed();
    }
    return fail(keyRouteError_ + " (no key of the SSH agent was accepted either)");
}

LoginFlow::Outcome LoginFlow::stepChoosePasswordMethod() {
    // Password is preferred; keyboard-interactive is used only when the server does not list
    // password.
    if (methods_ & SSH_AUTH_METHOD_PASSWORD) {
        return moveTo(Step::authPassword);
    }
    if (methods_ & SSH_AUTH_METHOD_INTERACTIVE) {
        return moveTo(Step::authKbdint);
    }
    return fail("Authentication failed: the server does not accept password authentication");
}

LoginFlow::Outcome LoginFlow::stepAuthPassword() {
    int rc = ssh_userauth_password(session_.get(), nullptr, request_.password.c_str());
    if (auto settled = sharedAuthOutcome(rc)) {
        return *settled;
    }
    if (rc == SSH_AUTH_PARTIAL) {
        return fail(furtherStepUnsupported);
    }
    // A refused password is tried once more through keyboard-interactive when the server offers
    // it.
    if (methods_ & SSH_AUTH_METHOD_INTERACTIVE) {
        return moveTo(Step::authKbdint);
    }
    return fail("Permission denied: wrong user name or password");
}

LoginFlow::Outcome LoginFlow::stepAuthKbdint() {
    // Each SSH_AUTH_INFO round fills in the answers and returns moved, so the next runStep calls
    // ssh_userauth_kbdint again, which sends them. Rounds are counted over the whole flow, and the
    // ninth round fails.
    int rc = ssh_userauth_kbdint(session_.get(), nullptr, nullptr);
    if (rc == SSH_AUTH_INFO) {
        if (++kbdintRounds_ > 8) {
            return fail("Authentication failed: too many keyboard-interactive questions");
        }
        int prompts = ssh_userauth_kbdint_getnprompts(session_.get());
        for (int i = 0; i < prompts; ++i) {
            char echo = 0;
            ssh_userauth_kbdint_getprompt(session_.get(), static_cast<unsigned>(i), &echo);
            // Hidden prompts ask for the password; visible ones get the user name.
            const std::string& answer = echo ? destination_.user : request_.password;
            if (ssh_userauth_kbdint_setanswer(session_.get(), static_cast<unsigned>(i), answer.c_str()) < 0) {
                return fail("Authentication failed: " + connectionError());
            }
        }
        return Outcome::moved; // the answers go out on the next call
    }
    if (auto settled = sharedAuthOutcome(rc)) {
        return *settled;
    }
    return fail("Permission denied: wrong user name or password");
}

// Returns nullopt for SSH_AUTH_DENIED, SSH_AUTH_PARTIAL and any other code, so each caller chooses
// its own fallback.
std::optional<LoginFlow::Outcome> LoginFlow::sharedAuthOutcome(int rc) {
    if (rc == SSH_AUTH_AGAIN) {
        return Outcome::again;
    }
    if (rc == SSH_AUTH_SUCCESS) {
        return succeed();
    }
    if (rc == SSH_AUTH_ERROR) {
        return fail("Authentication failed: " + connectionError());
    }
    return std::nullopt;
}

LoginFlow::Outcome LoginFlow::moveTo(Step step) {
    step_ = step;
    // Every move starts a fresh 30-second limit, so the limit bounds each step rather than the
    // whole login.
    armDeadline();
    return Outcome::moved;
}

// Called by both succeed and fail. request_ is wiped too, although the destructor of LoginRequest
// would also wipe it later.
void LoginFlow::wipeSecrets() {
    wipe(keyText_);
    if (passphraseCandidate_) {
        wipe(*passphraseCandidate_);
        passphraseCandidate_.reset();
    }
    wipe(request_.privateKey);
    if (request_.passphrase) {
        wipe(*request_.passphrase);
    }
    wipe(request_.password);
    privateKey_.reset();
}

// session_ stays, for takeSession. The watch is released by the updateWatch that follows in
// advance, since a finished flow is not watched.
LoginFlow::Outcome LoginFlow::succeed() {
    step_ = Step::finished;
    wipeSecrets();
    error_.reset();
    if (deadlineTimer_) {
        loop_.cancelTimer(deadlineTimer_);
        deadlineTimer_ = 0;
    }
    log_.log("logged in", "logged in to " + destination_.text());
    return Outcome::moved;
}

// Unlike succeed, this also cancels a running configuration query and disconnects and drops the
// session.
LoginFlow::Outcome LoginFlow::fail(const std::string& message) {
    step_ = Step::finished;
    wipeSecrets();
    error_ = message;
    if (deadlineTimer_) {
        loop_.cancelTimer(deadlineTimer_);
        deadlineTimer_ = 0;
    }
    query_.reset();
    if (session_) {
        ssh_disconnect(session_.get());
        session_.reset();
    }
    log_.log("login failed", "login to " + destination_.text() + " failed: " + message);
    return Outcome::moved;
}

std::string LoginFlow::connectionError() const {
    const char* text = session_ ? ssh_get_error(session_.get()) : nullptr;
    // Falls back to "connection lost" when there is no session or libssh reports an empty error.
    return text && *text ? text : "connection lost";
}

void LoginFlow::armDeadline() {
    if (deadlineTimer_) {
        loop_.cancelTimer(deadlineTimer_);
    }
    timedOut_ = false;
    // The callback only records the timeout, and advance acts on it at its next call. The earlier
    // timer was cancelled above, so at most one deadline is pending.
    deadlineTimer_ =
        loop_.addTimer(std::chrono::duration_cast<std::chrono::milliseconds>(networkStepLimit), [this] {
            deadlineTimer_ = 0;
            timedOut_ = true;
        });
}

void LoginFlow::updateWatch() {
    // While the user is asked (or after the end) nobody reads the connection,
    // so it is not watched at all: a pending event would wake the loop forever.
    bool waiting = step_ == Step::waitPassphrase || step_ == Step::finished;
    // The descriptor changes when the session is created, when the user is asked, and when the
    // flow finishes; in the last two cases it is -1, so the watch is dropped.
    int fd = session_ && !waiting ? ssh_get_fd(session_.get()) : -1;
    if (fd != watchedFd_) {
        if (watchId_) {
            loop_.unwatch(watchId_);
            watchId_ = 0;
        }
        watchedFd_ = fd;
        if (fd >= 0) {
            // Keep the connection out of the ssh -G children of later logins.
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            // The callback does nothing: a ready socket only wakes the loop, and the flow is
            // advanced after that round.
            watchId_ = loop_.watch(fd, POLLIN, [](short) {});
        }
    }
    if (watchId_) {
        // POLLOUT is asked for only while libssh holds unsent data; a socket that is always
        // writable would otherwise wake the loop on every round.
        bool writePending = ssh_get_poll_flags(session_.get()) & SSH_WRITE_PENDING;
        loop_.setEvents(watchId_, static_cast<short>(POLLIN | (writePending ? POLLOUT : 0)));
    }
}

} // namespace wendar::kestrossh
