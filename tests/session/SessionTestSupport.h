#pragma once

#include "app/session/BrowserSession.h"
#include "platform/dispatch/Task.h"
#include "tests/session/SessionStatePrinting.h"
#include "tests/support/WaitFor.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace wendar::test {

struct Nothing {};

// How a task that a test started ended.
template <typename T> struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, Nothing, T>> value;
    std::exception_ptr error;
    bool done = false;
};

// Starts a task on the main queue and records how it ends, without blocking.
template <typename T> std::shared_ptr<Outcome<T>> start(Task<T> task) {
    auto outcome = std::make_shared<Outcome<T>>();
    spawn([](Task<T> t, std::shared_ptr<Outcome<T>> o) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                o->value = Nothing{};
            } else {
                o->value = co_await std::move(t);
            }
        } catch (...) {
            o->error = std::current_exception();
        }
        o->done = true;
    }(std::move(task), outcome));
    return outcome;
}

// The agent's channel is open, as the logs page shows it: its "kestroagent" entry runs.
inline bool agentShownRunning(const BrowserSession& session) {
    return session.sessionAgentStatusEntry().state == BrowserSession::AppBackendStatus::State::running(0);
}

template <typename T>
bool finishes(const std::shared_ptr<Outcome<T>>& outcome, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return DispatchQueue::runMainUntil([&] { return outcome->done; }, timeout);
}

} // namespace wendar::test
