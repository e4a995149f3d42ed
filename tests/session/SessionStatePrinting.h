/*
 * Two overloads of PrintTo, one for each state type, each switching on the state's case and
 * writing its name, with the pid or message for the cases that carry one.
 */
#pragma once

// How a failing check prints a backend's and the agent's state: by its case and
// payload (stopped, running(pid 42), error("…")), not as gtest's byte dump.
// Found by gtest through the states' own namespace.

#include "app/session/BrowserSessionAppBackendStatus.h"
#include "app/session/BrowserSessionKestroAgentState.h"

#include <ostream>

namespace wendar {

// Only running and error carry data here: the pid and the message. A value outside the listed
// cases falls out of the switch and prints as its number, for instance "case 9".
inline void PrintTo(const BrowserSessionAppBackendStatus::State& state, std::ostream* out) {
    using Case = BrowserSessionAppBackendStatus::State::Case;
    switch (state.stateCase()) {
    case Case::running:
        *out << "running(pid " << state.pid() << ")";
        return;
    case Case::error:
        *out << "error(\"" << state.message() << "\")";
        return;
    case Case::notInstalled:
        *out << "notInstalled";
        return;
    case Case::installing:
        *out << "installing";
        return;
    case Case::unknown:
        *out << "unknown";
        return;
    case Case::starting:
        *out << "starting";
        return;
    case Case::stopping:
        *out << "stopping";
        return;
    case Case::stopped:
        *out << "stopped";
        return;
    case Case::removing:
        *out << "removing";
        return;
    }
    *out << "case " << int(state.stateCase());
}

// Here error and tooNew carry a message. The other cases print their name alone, and any unlisted
// value prints its number.
inline void PrintTo(const BrowserSessionKestroAgentState& state, std::ostream* out) {
    using Case = BrowserSessionKestroAgentState::Case;
    switch (state.stateCase()) {
    case Case::error:
        *out << "error(\"" << state.message() << "\")";
        return;
    case Case::notChecked:
        *out << "notChecked";
        return;
    case Case::notInstalled:
        *out << "notInstalled";
        return;
    case Case::installing:
        *out << "installing";
        return;
    case Case::connected:
        *out << "connected";
        return;
    case Case::tooNew:
        *out << "tooNew(\"" << state.message() << "\")";
        return;
    }
    *out << "case " << int(state.stateCase());
}

} // namespace wendar
