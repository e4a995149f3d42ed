#pragma once

#include "platform/errors/Error.h"

#include <exception>
#include <functional>
#include <string>

namespace wendar {

// Raised when the agent connection is asked for before the agent's socket path
// is known. One case; equal to itself and hashable.
class BrowserSessionKestroAgentConnectionStateError : public Error {
public:
    enum class Case { socketPathUnavailable };

    static BrowserSessionKestroAgentConnectionStateError socketPathUnavailable() {
        return BrowserSessionKestroAgentConnectionStateError();
    }

    Case errorCase() const { return Case::socketPathUnavailable; }
    // "Kestroagent socket path is not available yet." (what() gives the same).
    std::string errorDescription() const;
    // The log form: "socketPathUnavailable".
    std::string text() const override;
    const char* what() const noexcept override;

    bool operator==(const BrowserSessionKestroAgentConnectionStateError&) const { return true; }

private:
    BrowserSessionKestroAgentConnectionStateError() = default;
};

} // namespace wendar

template <> struct std::hash<wendar::BrowserSessionKestroAgentConnectionStateError> {
    size_t operator()(const wendar::BrowserSessionKestroAgentConnectionStateError&) const noexcept {
        return 0;
    }
};
