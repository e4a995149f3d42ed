// Request ids, the tables of pending requests, the handling of server messages
// and the passphrase round trip.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include <cstdio>

namespace wendar {

namespace {

// Lines about replies whose id is not pending name no session.
void logUnknown(const std::string& line) {
    // Flushing right away makes the line appear at once even when stdout is buffered.
    std::printf("BrowserSession: %s\n", line.c_str());
    std::fflush(stdout);
}

std::string textFromUTF8(const std::vector<uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    // Bytes that are not valid UTF-8 give an empty string as a whole, rather than partial text.
    return isValidUtf8(text) ? text : std::string();
}

} // namespace

uint32_t BrowserSession::takeSocketRequestID() {
    // The current value is returned and the counter then advances, so ids stay distinct among
    // pending requests until the counter has gone all the way round.
    return nextSocketRequestID_++; // wraps from 4294967295 to 0
}

void BrowserSession::sendInTask(KestroSSHClientMessage message, std::function<void()> onSent,
                                std::function<void(std::exception_ptr)> onFailed) {
    // The link pointer is captured by value, so the send goes to the link in place when this call
    // was made and keeps it alive until the send ends. The callbacks run only if the session still
    // exists after the send; otherwise both are skipped.
    spawn([](std::weak_ptr<BrowserSession> weak, std::shared_ptr<SocketToKestroSSH> link,
             KestroSSHClientMessage message, std::function<void()> onSent,
             std::function<void(std::exception_ptr)> onFailed) -> Task<void> {
        std::exception_ptr failure;
        try {
            // The message (it may hold a password) moves on to the link's queue;
            // no copy of it stays in this frame.
            co_await onQueue(link->q(), [link, message = std::move(message)] { link->send(message); });
        } catch (...) {
            failure = std::current_exception();
        }
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        if (failure) {
            onFailed(failure);
        } else {
            onSent();
        }
    }(weak_from_this(), kestroSSHSocket_, std::move(message), std::move(onSent), std::move(onFailed)));
}

// table.waitFor adds the id's entry and then calls the lambda that sends. The awaited value is
// whatever the matching reply passes to resume. A send error fails that entry, so the caller gets
// the error instead of waiting forever. Capturing this and the table by reference relies on
// sendInTask running its callbacks only while the session is alive. An empty sentLine or
// failedLinePrefix means no log line.
template <typename T>
Task<T> BrowserSession::sendRequest(PendingRequests<T>& table, uint32_t id, KestroSSHClientMessage message,
                                    std::string sentLine, std::string failedLinePrefix) {
    // Registered before any byte is sent, so a reply always finds its entry.
    co_return co_await table.waitFor(id, [&] {
        sendInTask(
            std::move(message),
            [this, sentLine] {
                if (!sentLine.empty()) {
                    log(sentLine);
                }
            },
            [this, &table, id, failedLinePrefix](std::exception_ptr error) {
                table.fail(id, error);
                if (!failedLinePrefix.empty()) {
                    log(failedLinePrefix + describeError(error));
                }
            });
    });
}

Task<void> BrowserSession::sendDisconnectRequest() {
    uint32_t id = takeSocketRequestID();
    auto self = shared_from_this();
    // A client that neither answers nor ends must not hold the teardown forever.
    DispatchQueue::main().asyncAfter(disconnectAcknowledgementTimeout, [weak = weak_from_this(), id] {
        if (auto session = weak.lock()) {
            session->pendingDisconnectRequests_.fail(id, BrowserSessionError::connectionClosed());
        }
    });
    // The disconnect is done once the ack resumes the entry, the timeout fails it, or the socket
    // closes and failAllPendingRequests fails every pending entry.
    co_await sendRequest(pendingDisconnectRequests_, id, KestroSSHClientMessage::Disconnect{id},
                         "requested disconnect id=" + std::to_string(id),
                         "failed to send disconnect id=" + std::to_string(id) + " error=");
}

Task<void> BrowserSession::sendStopPortForwardRequest(int32_t localPort) {
    uint32_t id = takeSocketRequestID();
    auto self = shared_from_this();
    co_await sendRequest(pendingStopPortRequests_, id, KestroSSHClientMessage::StopPortForward{id, localPort},
                         "requested stopPortForward id=" + std::to_string(id) +
                             " localPort=" + std::to_string(localPort),
                         "failed to send stopPortForward id=" + std::to_string(id) + " error=");
}

Task<void> BrowserSession::sendInitialPrivateKeyRequest(std::string hostname, std::optional<std::string> username,
                                                        int32_t port, KeyPair keyPair,
                                                        std::optional<SecretText> passphrase) {
    uint32_t id = takeSocketRequestID();
    auto self = shared_from_this();
    // The key material and the passphrase are moved into the message rather than copied, so the
    // only copies left travel with it to the link.
    KestroSSHClientMessage::InitialPrivateKey message{id,
                                                      hostname,
                                                      username,
                                                      port,
                                                      std::move(keyPair.publicKey),
                                                      std::move(keyPair.privateKey),
                                                      std::move(passphrase)};
    co_await sendRequest(pendingAuthRequests_, id, std::move(message),
                         "requested initialPrivateKey id=" + std::to_string(id) + " host=" + hostname +
                             " port=" + std::to_string(port),
                         "failed to send auth request id=" + std::to_string(id) + " error=");
}

Task<void> BrowserSession::sendInitialPasswordRequest(std::string hostname, std::optional<std::string> username,
                                                      int32_t port, SecretText password) {
    uint32_t id = takeSocketRequestID();
    auto self = shared_from_this();
    co_await sendRequest(pendingAuthRequests_, id,
                         KestroSSHClientMessage::InitialPassword{id, hostname, username, port, std::move(password)},
                         "requested initialPassword id=" + std::to_string(id) + " host=" + hostname +
                             " port=" + std::to_string(port),
                         "failed to send auth request id=" + std::to_string(id) + " error=");
}

Task<BrowserSession::PortForwardingResult> BrowserSession::setupPortForwarding(RemoteEndpoint to,
                                                                               std::optional<int32_t> localPort) {
    uint32_t id = takeSocketRequestID();
    auto self = shared_from_this();
    // With no local port asked for, 0 is sent as the desired port. The port actually used comes
    // back in SetupPortForwardSuccess and is returned with the endpoint.
    int32_t desired = localPort.value_or(0);
    int32_t assigned = co_await sendRequest(
        pendingPortForwardRequests_, id, KestroSSHClientMessage::SetupPortForward{id, desired, to.host, to.port},
        "requested setupPortForward id=" + std::to_string(id) + " desiredLocalPort=" + std::to_string(desired) +
            " host=" + to.host + " port=" + std::to_string(to.port),
        "failed to send setupPortForward id=" + std::to_string(id) + " error=");
    co_return PortForwardingResult{assigned, to};
}

void BrowserSession::handleServerMessage(const KestroSSHServerMessage& message) {
    using M = KestroSSHServerMessage;
    // The id text is for log lines only. The requires-expression is checked at compile time for
    // each alternative, and alternatives without an id field give an empty string.
    const std::string id = [&] {
        return std::visit(
            [](const auto& m) -> std::string {
                if constexpr (requires { m.id; }) {
                    return std::to_string(m.id);
                } else {
                    return std::string();
                }
            },
            message.value);
    }();

    // Each reply resumes or fails the entry with its id. A false result means no such entry is
    // pending: it already timed out, was failed, or was never made here. Such replies go to
    // logUnknown.
    if (auto* m = message.getIf<M::SetupPortForwardSuccess>()) {
        if (pendingPortForwardRequests_.resume(m->id, m->assignedLocalPort)) {
            log("received setupPortForward success id=" + id +
                " assignedLocalPort=" + std::to_string(m->assignedLocalPort));
        } else {
            logUnknown("Received setupPortForwardSuccess for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::SetupPortForwardError>()) {
        if (pendingPortForwardRequests_.fail(m->id, BrowserSessionError::remoteError(m->message))) {
            log("received setupPortForward error id=" + id + " message=" + m->message);
        } else {
            logUnknown("Received setupPortForwardError for unknown request id " + id + ": " + m->message);
        }
    } else if (auto* m = message.getIf<M::StopPortForwardAck>()) {
        if (pendingStopPortRequests_.resume(m->id)) {
            log("received stopPortForward ack id=" + id);
        } else {
            logUnknown("Received stopPortForwardAck for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::DisconnectAck>()) {
        if (pendingDisconnectRequests_.resume(m->id)) {
            log("received disconnect ack id=" + id);
        } else {
            logUnknown("Received disconnectAck for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::InitialPrivateKeySuccess>()) {
        if (pendingAuthRequests_.resume(m->id)) {
            log("received initialPrivateKey success id=" + id);
        } else {
            logUnknown("Received initialPrivateKeySuccess for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::InitialPrivateKeyError>()) {
        if (pendingAuthRequests_.fail(m->id, BrowserSessionError::remoteError(m->message))) {
            log("received initialPrivateKey error id=" + id + " message=" + m->message);
        } else {
            logUnknown("Received initialPrivateKeyError for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::InitialPasswordSuccess>()) {
        if (pendingAuthRequests_.resume(m->id)) {
            log("received initialPassword success id=" + id);
        } else {
            logUnknown("Received initialPasswordSuccess for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::InitialPasswordError>()) {
        if (pendingAuthRequests_.fail(m->id, BrowserSessionError::remoteError(m->message))) {
            log("received initialPassword error id=" + id + " message=" + m->message);
        } else {
            logUnknown("Received initialPasswordError for unknown request id " + id);
        }
    } else if (auto* m = message.getIf<M::RequestPrivateKeyPassphrase>()) {
        handlePassphraseRequest(*m);
    } else if (auto* m = message.getIf<M::KestroAgentData>()) {
        // Also an empty one: the SSH client saw the agent take in more of what was
        // sent to it. Either way the agent is still busy with what came before.
        noteAgentStirred();
        agentLink_.receive(m->data);
    } else if (auto* m = message.getIf<M::ExecuteCommandSuccess>()) {
        // Command output and error text become empty when they are not valid UTF-8; the exit
        // status is passed on unchanged.
        handleRemoteCommandResponse(
            m->id, RemoteCommandResult{textFromUTF8(m->output), textFromUTF8(m->stderr), m->exitStatus}, nullptr);
    } else if (auto* m = message.getIf<M::ExecuteCommandFailure>()) {
        handleRemoteCommandResponse(m->id, std::nullopt,
                                    std::make_exception_ptr(RemoteCommandError::executionFailed(m->message)));
    } else if (auto* m = message.getIf<M::ConnectKestroAgentSuccess>()) {
        // Agent connection replies pass null on success and an executionFailed error on failure to
        // the handler that owns those pending requests.
        handleAgentConnectionResponse(m->id, nullptr);
    } else if (auto* m = message.getIf<M::ConnectKestroAgentFailure>()) {
        handleAgentConnectionResponse(m->id,
                                      std::make_exception_ptr(RemoteCommandError::executionFailed(m->message)));
    }
}

void BrowserSession::handlePassphraseRequest(const KestroSSHServerMessage::RequestPrivateKeyPassphrase& request) {
    spawn([](std::weak_ptr<BrowserSession> weak, KestroSSHServerMessage::RequestPrivateKeyPassphrase request)
              -> Task<void> {
        // The prompt may stay open as long as the user likes: the session is held
        // only weakly meanwhile, so closing it is never held up by the question.
        PassphrasePromptHandler handler;
        if (auto self = weak.lock()) {
            // The handler is copied under the lock so that the await below holds no strong
            // reference to the session.
            handler = self->passphrasePromptHandler_;
        } else {
            co_return;
        }
        std::optional<SecretText> answer;
        // With no handler set, no answer is given, and a response without a passphrase is still
        // sent, so the server's request is always answered.
        if (handler) {
            answer = co_await handler(PassphrasePromptRequest{request.hostname, request.username, request.port});
        }
        auto self = weak.lock();
        if (!self) {
            co_return; // the answer wipes itself
        }
        // The old value is wiped as it is replaced.
        self->credentialPassword_ = answer;
        const std::string id = std::to_string(request.id);
        self->sendInTask(
            KestroSSHClientMessage::PassphraseResponse{request.id, std::move(answer)},
            [weak, id] {
                if (auto s = weak.lock()) {
                    s->log("sent passphrase response id=" + id);
                }
            },
            [weak, id](std::exception_ptr error) {
                if (auto s = weak.lock()) {
                    s->log("failed to send passphrase response id=" + id + " error=" + describeError(error));
                }
            });
    }(weak_from_this(), request));
}

void BrowserSession::handleSocketClosed() {
    // The SSH client process is gone or its socket broke: nothing will answer.
    failAllPendingRequests();
}

void BrowserSession::failAllPendingRequests() {
    // Every waiter in every table gets an error, including command and agent connection requests,
    // so no awaiting task is left hanging.
    pendingPortForwardRequests_.failAll();
    pendingCommandRequests_.failAll();
    pendingKestroAgentConnectRequests_.failAll();
    pendingAuthRequests_.failAll();
    pendingStopPortRequests_.failAll();
    pendingDisconnectRequests_.failAll();
}

void BrowserSession::startClosingTask() {
    // Only the link is captured, not the session, so closing goes on even after the session is
    // destroyed.
    spawn([](std::shared_ptr<SocketToKestroSSH> link) -> Task<void> {
        // terminate must be the last frame written before the socket closes.
        co_await withContinuation<void>([link](Continuation<void> done) {
            link->q().async([link, done]() mutable {
                try {
                    // A failure to send terminate is ignored; the link is still flushed and
                    // closed.
                    link->send(KestroSSHClientMessage::Terminate{});
                } catch (...) {
                }
                // Both ends run on the link's queue; whichever comes first closes.
                auto closed = std::make_shared<bool>(false);
                // The flush callback and the timeout can both fire. The shared flag makes sure the
                // link is closed, its delegate cleared and the continuation resumed only once.
                auto closeOnce = [closed](SocketToKestroSSH& link, Continuation<void>& done) {
                    if (*closed) {
                        return;
                    }
                    *closed = true;
                    link.close();
                    link.setDelegate({});
                    done.resume();
                };
                link->flush([link, done, closeOnce]() mutable { closeOnce(*link, done); });
                // An SSH client that is alive but never reads must not keep the link open for ever.
                link->q().asyncAfter(closingFlushTimeout,
                                     [weakLink = std::weak_ptr<SocketToKestroSSH>(link), done, closeOnce]() mutable {
                                         if (auto link = weakLink.lock()) {
                                             closeOnce(*link, done);
                                         }
                                     });
            });
        });
    }(kestroSSHSocket_));
}

} // namespace wendar
