// The agent channel: the agent's unix socket on the server, opened by the SSH
// client process and carried inside the session's one socket to it, and the
// gated sending of one command line over it.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"

#include <cstdio>

namespace wendar {

void BrowserSession::logUnattributed(const std::string& line) {
    std::printf("BrowserSession: %s\n", line.c_str());
    std::fflush(stdout);
}

Task<void> BrowserSession::requestKestroAgentConnection(std::string at) {
    const uint32_t id = pendingKestroAgentConnectRequests_.takeID();
    auto self = shared_from_this();
    co_await pendingKestroAgentConnectRequests_.waitFor(id, [&] {
        sendInTask(
            KestroSSHClientMessage::ConnectKestroAgent{id, at},
            [this, id, at] { log("requested connectKestroAgent id=" + std::to_string(id) + " path=" + at); },
            [this, id](std::exception_ptr error) { failAgentConnectionRequest(id, error); });
    });
}

void BrowserSession::failAgentConnectionRequest(uint32_t id, std::exception_ptr error) {
    pendingKestroAgentConnectRequests_.fail(id, error);
    log("failed to send connectKestroAgent id=" + std::to_string(id) + " error=" + describeError(error));
    agentLink_.close();
    kestroAgentConnectionTask_.reset();
    updateAllBackendLogViews();
}

void BrowserSession::handleAgentConnectionResponse(uint32_t id, std::exception_ptr error) {
    if (!pendingKestroAgentConnectRequests_.contains(id)) {
        logUnattributed("Received connectKestroAgent response for unknown request id " + std::to_string(id));
        return;
    }
    if (error) {
        log("connectKestroAgent failure id=" + std::to_string(id) + " error=" + describeError(error));
        agentLink_.close();
        kestroAgentConnectionTask_.reset();
        pendingKestroAgentConnectRequests_.fail(id, error);
    } else {
        log("connectKestroAgent success id=" + std::to_string(id));
        // A new channel: whatever was left of an earlier one must never be joined
        // to it, and its first bytes are a fresh version header.
        agentLink_.open();
        // Questions to the earlier agent are answered by nobody now.
        agentQuestionsAsked_ = agentQuestionsHandedOver_ = agentQuestionsAnswered_ = 0;
        agentQuestionOwed_ = false;
        agentSilenceWatch_ = 0;
        kestroAgentConnectionTask_.reset();
        pendingKestroAgentConnectRequests_.resume(id);
    }
    updateAllBackendLogViews();
}

void BrowserSession::sendAgentCommand(std::string line, std::string description,
                                      AgentCommandFailureHandler failureHandler) {
    spawn([](std::weak_ptr<BrowserSession> weak, std::vector<uint8_t> bytes, std::string description,
             AgentCommandFailureHandler failureHandler) -> Task<void> {
        std::exception_ptr failure;
        std::shared_ptr<SocketToKestroSSH> link;
        {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            // The state when the task runs decides, not the state when the command was issued.
            try {
                self->requireConnectedAgent();
                link = self->kestroSSHSocket_;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (link) {
            try {
                // One command is one agent-data message, written as one whole frame.
                co_await onQueue(link->q(), [link, bytes] {
                    link->send(KestroSSHClientMessage::KestroAgentData{bytes});
                });
            } catch (...) {
                failure = std::current_exception();
            }
        }
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        if (!failure) {
            self->log("sent kestroagent command " + description);
            // A sent command is no sign that the agent still reads.
            self->checkAgentAnswers();
            co_return;
        }
        self->log("failed to send kestroagent command " + description + ": " + describeError(failure));
        if (failureHandler) {
            failureHandler(failure);
        }
    }(weak_from_this(), std::vector<uint8_t>(line.begin(), line.end()), std::move(description),
                                      std::move(failureHandler)));
}

} // namespace wendar
