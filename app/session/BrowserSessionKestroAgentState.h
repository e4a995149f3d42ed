#pragma once

#include <string>

namespace wendar {

// The state of the remote agent kestroagent as the start page, window and
// content view show it. A plain value; a new session's value is notChecked.
class BrowserSessionKestroAgentState {
public:
    // In declaration order.
    enum class Case {
        error,        // checking, building or connecting failed; message() is shown
        notChecked,   // nothing is known yet
        notInstalled, // the agent is not running on the server
        installing,   // building and starting are under way
        connected,    // the agent's channel is open
        tooNew,       // the agent speaks a newer protocol: only a newer Wendar can use it; message() says so
    };

    BrowserSessionKestroAgentState() = default; // notChecked

    static BrowserSessionKestroAgentState error(std::string message) {
        return BrowserSessionKestroAgentState(Case::error, std::move(message));
    }
    static BrowserSessionKestroAgentState notChecked() {
        return BrowserSessionKestroAgentState(Case::notChecked, {});
    }
    static BrowserSessionKestroAgentState notInstalled() {
        return BrowserSessionKestroAgentState(Case::notInstalled, {});
    }
    static BrowserSessionKestroAgentState installing() {
        return BrowserSessionKestroAgentState(Case::installing, {});
    }
    static BrowserSessionKestroAgentState connected() {
        return BrowserSessionKestroAgentState(Case::connected, {});
    }
    static BrowserSessionKestroAgentState tooNew(std::string message) {
        return BrowserSessionKestroAgentState(Case::tooNew, std::move(message));
    }

    Case stateCase() const { return case_; }
    // The payload of error and tooNew; empty for the other cases.
    const std::string& message() const { return message_; }

    // Same case, and for error and tooNew the same message.
    bool operator==(const BrowserSessionKestroAgentState&) const = default;

private:
    BrowserSessionKestroAgentState(Case stateCase, std::string message)
        : case_(stateCase), message_(std::move(message)) {}

    Case case_ = Case::notChecked;
    std::string message_;
};

} // namespace wendar
