#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// The state of one backend as the start page and the logs page show it; the
// session keeps one per backend identifier. Equality over all five fields decides
// whether a status update changed anything. No hashing.
struct BrowserSessionAppBackendStatus {
    class State {
    public:
        // In declaration order.
        enum class Case {
            running,
            error,
            notInstalled,
            installing,
            unknown,
            starting,
            stopping,
            stopped,
            removing
        };

        static State running(std::int32_t pid) { return State(Case::running, pid, {}); }
        static State error(std::string message) { return State(Case::error, 0, std::move(message)); }
        static State notInstalled() { return State(Case::notInstalled); }
        static State installing() { return State(Case::installing); }
        static State unknown() { return State(Case::unknown); }
        static State starting() { return State(Case::starting); }
        static State stopping() { return State(Case::stopping); }
        static State stopped() { return State(Case::stopped); }
        static State removing() { return State(Case::removing); }

        Case stateCase() const { return case_; }
        // The backend's process id on the server for running; 0 otherwise.
        std::int32_t pid() const { return pid_; }
        // The payload of error; empty otherwise.
        const std::string& message() const { return message_; }

        // Same case, with the same pid for running and the same message for error.
        bool operator==(const State&) const = default;

    private:
        explicit State(Case stateCase, std::int32_t pid = 0, std::string message = {})
            : case_(stateCase), pid_(pid), message_(std::move(message)) {}

        Case case_;
        std::int32_t pid_;
        std::string message_;
    };

    std::string identifier;
    std::string displayName;
    State state = State::unknown();
    // Milliseconds since 1970-01-01 UTC of the repository's copy of the backend
    // (its definition's addedAt) and of the copy installed on the server, as the
    // agent reports it. Both known and different: the installed copy is out of date.
    std::optional<std::int64_t> localRepositoryTimestampMillis;
    std::optional<std::int64_t> remoteRepositoryTimestampMillis;

    bool operator==(const BrowserSessionAppBackendStatus&) const = default;
};

} // namespace wendar
