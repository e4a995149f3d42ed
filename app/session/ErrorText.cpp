#include "app/session/ErrorText.h"

#include "app/session/BrowserSessionError.h"
#include "app/session/ErrorTextForm.h"
#include "app/session/BrowserSessionKestroAgentConnectionStateError.h"
#include "app/session/KestroAgentDeploymentError.h"
#include "app/session/KestroSSHSocketMessageError.h"
#include "app/session/BrowserSessionRemoteCommandError.h"
#include "app/session/SSHConfig.h"
#include "app/session/SocketToKestroSSH.h"
#include "platform/ipc/IpcError.h"

namespace wendar {

std::string describeError(const std::exception& error) {
    if (auto* e = dynamic_cast<const BrowserSessionError*>(&error)) {
        return e->text();
    }
    if (auto* e = dynamic_cast<const BrowserSessionRemoteCommandError*>(&error)) {
        return e->text();
    }
    if (auto* e = dynamic_cast<const BrowserSessionKestroAgentConnectionStateError*>(&error)) {
        return e->text();
    }
    if (auto* e = dynamic_cast<const KestroAgentDeploymentError*>(&error)) {
        return e->text();
    }
    if (auto* e = dynamic_cast<const KestroSSHSocketMessageError*>(&error)) {
        return e->text();
    }
    if (dynamic_cast<const SocketToKestroSSHError*>(&error)) {
        return "disconnected";
    }
    if (auto* e = dynamic_cast<const SSHConfigError*>(&error)) {
        switch (e->errorCase()) {
        case SSHConfigError::Case::processFailed:
            return "processFailed(status: " + std::to_string(e->status()) +
                   ", message: " + quotedErrorPayload(e->description()) + ")";
        case SSHConfigError::Case::invalidOutput:
            return "invalidOutput";
        case SSHConfigError::Case::missingRequiredFields:
            return "missingRequiredFields";
        }
    }
    if (auto* e = dynamic_cast<const ipc::IpcError*>(&error)) {
        return "Error Domain=" + e->domain() + " Code=" + std::to_string(e->code()) + " " +
               quotedErrorPayload(e->description());
    }
    return error.what();
}

std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string localizedDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace wendar
