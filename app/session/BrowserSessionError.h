#pragma once

#include "platform/errors/Error.h"

#include <cstdint>
#include <exception>
#include <string>

namespace wendar {

// The session's own failures (creation, request dispatch, login), thrown to its
// callers. A value type, cheap to copy.
//
// errorDescription() is the text a user reads (what() gives the same); text() is
// the form written to log lines: the case name with its payload in parentheses,
// e.g. posixFailure(code: 9, context: "dup socket from XPC") or connectionClosed.
class BrowserSessionError : public Error {
public:
    enum class Case {
        posixFailure,
        keyFileMissing,
        privateKeyReadFailed,
        privateKeyEmpty,
        publicKeyReadFailed,
        remoteError,
        kestroSSHExecutableMissing,
        identityFileUnavailable,
        keyPathNotConfigured,
        passwordMissing,
        connectionClosed,
    };

    // code is an errno value; context names the failed call.
    static BrowserSessionError posixFailure(std::int32_t code, std::string context);
    static BrowserSessionError keyFileMissing(std::string path);
    static BrowserSessionError privateKeyReadFailed(std::string path, std::string message);
    static BrowserSessionError privateKeyEmpty(std::string path);
    static BrowserSessionError publicKeyReadFailed(std::string path, std::string message);
    static BrowserSessionError remoteError(std::string message);
    static BrowserSessionError kestroSSHExecutableMissing();
    static BrowserSessionError identityFileUnavailable();
    static BrowserSessionError keyPathNotConfigured();
    static BrowserSessionError passwordMissing();
    static BrowserSessionError connectionClosed();

    Case errorCase() const { return case_; }
    // Payloads; each is 0 or empty for the cases that do not carry it.
    std::int32_t code() const { return code_; }
    const std::string& context() const { return context_; }
    const std::string& path() const { return path_; }
    const std::string& message() const { return message_; }

    std::string errorDescription() const;
    std::string text() const override;
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const BrowserSessionError& other) const {
        return case_ == other.case_ && code_ == other.code_ && context_ == other.context_ &&
               path_ == other.path_ && message_ == other.message_;
    }

private:
    explicit BrowserSessionError(Case errorCase, std::int32_t code = 0, std::string context = {},
                                 std::string path = {}, std::string message = {});

    Case case_;
    std::int32_t code_;
    std::string context_;
    std::string path_;
    std::string message_;
    std::string description_;
};

} // namespace wendar
