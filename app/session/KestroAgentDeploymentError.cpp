/*
 * Builds the deployment error values and their two texts. The user sentence is made once at
 * construction by describe and kept in description_. The log form is made by text() on each call.
 * Each factory passes its case to the private constructor, and only buildFailed carries a message.
 */
#include "app/session/KestroAgentDeploymentError.h"

#include "platform/errors/Error.h"

namespace wendar {

namespace {

// User text for a case; buildFailed adds the build output after a colon, or ends at the period
// when the output is empty.
std::string describe(KestroAgentDeploymentError::Case errorCase, const std::string& message) {
    using Case = KestroAgentDeploymentError::Case;
    switch (errorCase) {
    case Case::buildFailed:
        return message.empty() ? "Remote kestroagent build failed." : "Remote kestroagent build failed: " + message;
    case Case::missingSource:
        return "kestroagent.cpp is not bundled with the app.";
    case Case::invalidHomeDirectory:
        return "Failed to determine the remote HOME directory.";
    case Case::compilerUnavailable:
        return "No g++ or clang++ compiler was found on the remote server.";
    case Case::waitTimedOut:
        return "Timed out waiting for kestroagent to create its socket.";
    case Case::notInstalled:
        return "kestroagent is not installed on the server.";
    case Case::installationPending:
        return "kestroagent installation is in progress.";
    case Case::agentTooNew:
        return "kestroagent on the server is newer than this version of Wendar.";
    case Case::agentStopped:
        return "kestroagent stopped running on the server.";
    }
    // Reached only for a value outside the enumerators; such an error reads as empty text.
    return {};
}

} // namespace

// description_ is declared after case_ and message_, so both are already set when describe reads
// them; reordering the members would break that.
KestroAgentDeploymentError::KestroAgentDeploymentError(Case errorCase, std::string message)
    : case_(errorCase), message_(std::move(message)), description_(describe(case_, message_)) {}

// Moves the build output into the error; an empty string is allowed and changes the user text.
KestroAgentDeploymentError KestroAgentDeploymentError::buildFailed(std::string message) {
    return KestroAgentDeploymentError(Case::buildFailed, std::move(message));
}
KestroAgentDeploymentError KestroAgentDeploymentError::missingSource() {
    return KestroAgentDeploymentError(Case::missingSource);
}
KestroAgentDeploymentError KestroAgentDeploymentError::invalidHomeDirectory() {
    return KestroAgentDeploymentError(Case::invalidHomeDirectory);
}
KestroAgentDeploymentError KestroAgentDeploymentError::compilerUnavailable() {
    return KestroAgentDeploymentError(Case::compilerUnavailable);
}
KestroAgentDeploymentError KestroAgentDeploymentError::waitTimedOut() {
    return KestroAgentDeploymentError(Case::waitTimedOut);
}
KestroAgentDeploymentError KestroAgentDeploymentError::notInstalled() {
    return KestroAgentDeploymentError(Case::notInstalled);
}
KestroAgentDeploymentError KestroAgentDeploymentError::installationPending() {
    return KestroAgentDeploymentError(Case::installationPending);
}
KestroAgentDeploymentError KestroAgentDeploymentError::agentTooNew() {
    return KestroAgentDeploymentError(Case::agentTooNew);
}
KestroAgentDeploymentError KestroAgentDeploymentError::agentStopped() {
    return KestroAgentDeploymentError(Case::agentStopped);
}

// The log form: a bare case name, or buildFailed with its message quoted and escaped so the error
// stays on one log line, e.g. buildFailed("no space left").
std::string KestroAgentDeploymentError::text() const {
    switch (case_) {
    case Case::buildFailed:
        return "buildFailed(" + quotedErrorPayload(message_) + ")";
    case Case::missingSource:
        return "missingSource";
    case Case::invalidHomeDirectory:
        return "invalidHomeDirectory";
    case Case::compilerUnavailable:
        return "compilerUnavailable";
    case Case::waitTimedOut:
        return "waitTimedOut";
    case Case::notInstalled:
        return "notInstalled";
    case Case::installationPending:
        return "installationPending";
    case Case::agentTooNew:
        return "agentTooNew";
    case Case::agentStopped:
        return "agentStopped";
    }
    // As in describe, only an out-of-range case gets here.
    return {};
}

} // namespace wendar
