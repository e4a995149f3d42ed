/*
 * Builds the session's error values through named factories, each of which sets one case and only
 * the payloads that case carries. The constructor renders the user text once and stores it, so
 * what() can return a pointer into a string the object owns. errorDescription() gives that user
 * text; text() gives the log form, with the case name and its payloads passed through
 * quotedErrorPayload. In both switches, connectionClosed breaks out to the final return, so every
 * path returns a string.
 */
#include "app/session/BrowserSessionError.h"

#include "platform/errors/Error.h"

#include <cstring>

namespace wendar {

namespace {

// The C library's message for an error number (thread-safe form).
std::string systemErrorMessage(int code) {
    // The result is converted from the returned pointer, not read from the buffer, because this
    // form of strerror_r may return a static string and leave the buffer unused; the buffer bounds
    // any message it does write.
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

} // namespace

BrowserSessionError::BrowserSessionError(Case errorCase, std::int32_t code, std::string context,
                                         std::string path, std::string message)
    : case_(errorCase), code_(code), context_(std::move(context)), path_(std::move(path)),
      message_(std::move(message)) {
    // description_ is filled last, after every payload is set, because errorDescription() reads
    // them; it is declared last, so the initializers have already run.
    description_ = errorDescription();
}

// The description reads as context, then " failed: ", then the C library's message for the code.
BrowserSessionError BrowserSessionError::posixFailure(std::int32_t code, std::string context) {
    return BrowserSessionError(Case::posixFailure, code, std::move(context));
}

BrowserSessionError BrowserSessionError::keyFileMissing(std::string path) {
    // Payloads a case does not carry stay 0 or empty, so operator== compares them without effect.
    return BrowserSessionError(Case::keyFileMissing, 0, {}, std::move(path));
}

BrowserSessionError BrowserSessionError::privateKeyReadFailed(std::string path, std::string message) {
    return BrowserSessionError(Case::privateKeyReadFailed, 0, {}, std::move(path), std::move(message));
}

BrowserSessionError BrowserSessionError::privateKeyEmpty(std::string path) {
    return BrowserSessionError(Case::privateKeyEmpty, 0, {}, std::move(path));
}

BrowserSessionError BrowserSessionError::publicKeyReadFailed(std::string path, std::string message) {
    return BrowserSessionError(Case::publicKeyReadFailed, 0, {}, std::move(path), std::move(message));
}

BrowserSessionError BrowserSessionError::remoteError(std::string message) {
    return BrowserSessionError(Case::remoteError, 0, {}, {}, std::move(message));
}

// Payload-free cases: their texts are fixed.
BrowserSessionError BrowserSessionError::kestroSSHExecutableMissing() {
    return BrowserSessionError(Case::kestroSSHExecutableMissing);
}

BrowserSessionError BrowserSessionError::identityFileUnavailable() {
    return BrowserSessionError(Case::identityFileUnavailable);
}

BrowserSessionError BrowserSessionError::keyPathNotConfigured() {
    return BrowserSessionError(Case::keyPathNotConfigured);
}

BrowserSessionError BrowserSessionError::passwordMissing() {
    return BrowserSessionError(Case::passwordMissing);
}

BrowserSessionError BrowserSessionError::connectionClosed() {
    return BrowserSessionError(Case::connectionClosed);
}

std::string BrowserSessionError::errorDescription() const {
    switch (case_) {
    case Case::posixFailure:
        return context_ + " failed: " + systemErrorMessage(code_);
    case Case::keyFileMissing:
        return "The private key at " + path_ + " does not exist.";
    case Case::privateKeyReadFailed:
        return "Failed to read private key at " + path_ + ": " + message_;
    case Case::privateKeyEmpty:
        return "Private key at " + path_ + " is empty.";
    case Case::publicKeyReadFailed:
        return "Failed to read public key at " + path_ + ": " + message_;
    case Case::remoteError:
        return message_;
    case Case::kestroSSHExecutableMissing:
        return "Could not find KestroSSH executable.";
    case Case::identityFileUnavailable:
        return "No SSH identity file found.";
    case Case::keyPathNotConfigured:
        return "No private key path configured for this server.";
    case Case::passwordMissing:
        return "No password available for this server.";
    case Case::connectionClosed:
        // Falls through to the return after the switch, which also covers a value outside the
        // listed cases.
        break;
    }
    return "Connection closed.";
}

std::string BrowserSessionError::text() const {
    switch (case_) {
    case Case::posixFailure:
        // The code is printed in decimal and the context string goes through quotedErrorPayload.
        return "posixFailure(code: " + std::to_string(code_) + ", context: " + quotedErrorPayload(context_) +
               ")";
    case Case::keyFileMissing:
        return "keyFileMissing(path: " + quotedErrorPayload(path_) + ")";
    case Case::privateKeyReadFailed:
        return "privateKeyReadFailed(path: " + quotedErrorPayload(path_) +
               ", message: " + quotedErrorPayload(message_) + ")";
    case Case::privateKeyEmpty:
        return "privateKeyEmpty(path: " + quotedErrorPayload(path_) + ")";
    case Case::publicKeyReadFailed:
        return "publicKeyReadFailed(path: " + quotedErrorPayload(path_) +
               ", message: " + quotedErrorPayload(message_) + ")";
    case Case::remoteError:
        return "remoteError(message: " + quotedErrorPayload(message_) + ")";
    case Case::kestroSSHExecutableMissing:
        return "kestroSSHExecutableMissing";
    case Case::identityFileUnavailable:
        return "identityFileUnavailable";
    case Case::keyPathNotConfigured:
        return "keyPathNotConfigured";
    case Case::passwordMissing:
        return "passwordMissing";
    case Case::connectionClosed:
        // Like errorDescription(), this case and any unlisted value reach the final return.
        break;
    }
    return "connectionClosed";
}

} // namespace wendar
