// One-off shell commands on the server, run by the SSH client process: the
// request, its send failure and its reply.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"

namespace wendar {

Task<BrowserSession::RemoteCommandResult> BrowserSession::executeRemoteCommand(
    std::string command, std::optional<std::vector<uint8_t>> stdin) {
    const uint32_t id = nextCommandRequestID_++; // wraps from 4294967295 to 0
    auto self = shared_from_this();
    // Registered before any byte is sent, so a reply always finds its entry.
    co_return co_await withContinuation<RemoteCommandResult>([&](Continuation<RemoteCommandResult> waiter) {
        pendingCommandRequests_.insert_or_assign(id, waiter);
        sendInTask(
            KestroSSHClientMessage::ExecuteCommand{id, command, std::move(stdin)},
            [this, id, command] {
                log("requested remote command id=" + std::to_string(id) + " command=" + command);
            },
            [this, id](std::exception_ptr error) { failRemoteCommandRequest(id, error); });
    });
}

void BrowserSession::failRemoteCommandRequest(uint32_t id, std::exception_ptr error) {
    auto entry = pendingCommandRequests_.extract(id);
    if (!entry.empty()) {
        entry.mapped().resumeThrowing(error);
    }
    log("failed to send remote command id=" + std::to_string(id) + " error=" + describeError(error));
}

void BrowserSession::handleRemoteCommandResponse(uint32_t id, std::optional<RemoteCommandResult> result,
                                                 std::exception_ptr error) {
    auto entry = pendingCommandRequests_.extract(id);
    if (entry.empty()) {
        logUnattributed("Received remote command response for unknown request id " + std::to_string(id));
        return;
    }
    if (error) {
        log("remote command failure id=" + std::to_string(id) + " error=" + describeError(error));
        entry.mapped().resumeThrowing(error);
        return;
    }
    log("remote command success id=" + std::to_string(id) + " exit=" + std::to_string(result->exitStatus));
    entry.mapped().resume(std::move(*result));
}

} // namespace wendar
