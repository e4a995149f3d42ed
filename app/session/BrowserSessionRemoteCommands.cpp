// One-off shell commands on the server, run by the SSH client process: the
// request, its send failure and its reply.

#include "app/session/BrowserSession.h"

#include "app/session/ErrorText.h"

namespace wendar {

Task<BrowserSession::RemoteCommandResult> BrowserSession::executeRemoteCommand(
    std::string command, std::optional<std::vector<uint8_t>> stdin) {
    const uint32_t id = pendingCommandRequests_.takeID();
    auto self = shared_from_this();
    // Registered before any byte is sent, so a reply always finds its entry.
    co_return co_await pendingCommandRequests_.waitFor(id, [&] {
        sendInTask(
            KestroSSHClientMessage::ExecuteCommand{id, command, std::move(stdin)},
            [this, id, command] {
                log("requested remote command id=" + std::to_string(id) + " command=" + command);
            },
            [this, id](std::exception_ptr error) { failRemoteCommandRequest(id, error); });
    });
}

void BrowserSession::failRemoteCommandRequest(uint32_t id, std::exception_ptr error) {
    pendingCommandRequests_.fail(id, error);
    log("failed to send remote command id=" + std::to_string(id) + " error=" + describeError(error));
}

void BrowserSession::handleRemoteCommandResponse(uint32_t id, std::optional<RemoteCommandResult> result,
                                                 std::exception_ptr error) {
    if (!pendingCommandRequests_.contains(id)) {
        logUnattributed("Received remote command response for unknown request id " + std::to_string(id));
        return;
    }
    if (error) {
        log("remote command failure id=" + std::to_string(id) + " error=" + describeError(error));
        pendingCommandRequests_.fail(id, error);
        return;
    }
    log("remote command success id=" + std::to_string(id) + " exit=" + std::to_string(result->exitStatus));
    pendingCommandRequests_.resume(id, std::move(*result));
}

} // namespace wendar
