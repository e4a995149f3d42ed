/*
 * Gives the single error case its texts: one shared message for errorDescription and what(), and
 * the case name for logs.
 */
#include "app/session/BrowserSessionKestroAgentConnectionStateError.h"

namespace wendar {

namespace {
// A string literal, so what() can return the pointer without owning any storage.
constexpr const char* description = "Kestroagent socket path is not available yet.";
}

std::string BrowserSessionKestroAgentConnectionStateError::errorDescription() const {
    return description;
}

std::string BrowserSessionKestroAgentConnectionStateError::text() const {
    return "socketPathUnavailable";
}

const char* BrowserSessionKestroAgentConnectionStateError::what() const noexcept {
    return description;
}

} // namespace wendar
