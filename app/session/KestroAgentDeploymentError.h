#pragma once

#include "platform/errors/Error.h"

#include <exception>
#include <string>

namespace wendar {

// Failures of deploying the remote agent; notInstalled, installationPending and
// agentTooNew are also the refusals of every agent command while the agent is
// not connected, and agentStopped is what an agent that no longer answers leaves.
// A value type, cheap to copy.
//
// errorDescription() is the text a user reads (the start page shows it; what()
// gives the same); text() is the log form, the case name with its payload in
// parentheses, e.g. buildFailed("...") or compilerUnavailable.
class KestroAgentDeploymentError : public Error {
public:
    // In declaration order.
    enum class Case {
        buildFailed,
        missingSource,
        invalidHomeDirectory,
        compilerUnavailable,
        waitTimedOut,
        notInstalled,
        installationPending,
        agentTooNew,  // the agent speaks a newer protocol than this application
        agentStopped, // the agent stopped answering on its connection
    };

    // message: what the build printed, trimmed; may be empty.
    static KestroAgentDeploymentError buildFailed(std::string message);
    static KestroAgentDeploymentError missingSource();
    static KestroAgentDeploymentError invalidHomeDirectory();
    static KestroAgentDeploymentError compilerUnavailable();
    static KestroAgentDeploymentError waitTimedOut();
    static KestroAgentDeploymentError notInstalled();
    static KestroAgentDeploymentError installationPending();
    static KestroAgentDeploymentError agentTooNew();
    static KestroAgentDeploymentError agentStopped();

    Case errorCase() const { return case_; }
    // The payload of buildFailed; empty for the other cases.
    const std::string& message() const { return message_; }

    std::string errorDescription() const { return description_; }
    std::string text() const override;
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const KestroAgentDeploymentError& other) const {
        return case_ == other.case_ && message_ == other.message_;
    }

private:
    explicit KestroAgentDeploymentError(Case errorCase, std::string message = {});

    Case case_;
    std::string message_;
    std::string description_;
};

} // namespace wendar
