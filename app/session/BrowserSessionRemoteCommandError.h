#pragma once

#include "platform/errors/Error.h"

#include <exception>
#include <string>

namespace wendar {

// A remote command could not be run. One case, executionFailed, whose text
// payload is also its user-readable description (what() gives the same).
class BrowserSessionRemoteCommandError : public Error {
public:
    enum class Case { executionFailed };

    static BrowserSessionRemoteCommandError executionFailed(std::string text) {
        return BrowserSessionRemoteCommandError(std::move(text));
    }

    Case errorCase() const { return Case::executionFailed; }
    const std::string& payload() const { return text_; }

    std::string errorDescription() const { return text_; }
    // The log form: executionFailed("<payload>").
    std::string text() const override;
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const BrowserSessionRemoteCommandError& other) const { return text_ == other.text_; }

private:
    explicit BrowserSessionRemoteCommandError(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

} // namespace wendar
