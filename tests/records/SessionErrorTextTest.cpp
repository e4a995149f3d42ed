/*
 * Pins down each session error case's user-facing description, the log form from text(), equality,
 * and use as a thrown exception. Each factory builds one case with its payloads.
 * errorDescription() and what() give the same sentence, while text() names the case, with labelled
 * payloads where the case has them. The test also covers the agent state error and the remote
 * command error.
 */
#include "app/session/BrowserSessionError.h"
#include "app/session/BrowserSessionKestroAgentConnectionStateError.h"
#include "app/session/BrowserSessionRemoteCommandError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace wendar {
namespace {

// Every case of the session's error enumerations: the text a user reads and the
// form written to log lines.
TEST(SessionErrorTextTest, EveryCaseHasItsExactTexts) {
    // One row per case: the built error, the sentence a user reads, and its exact log form.
    struct Case {
        BrowserSessionError error;
        std::string description;
        std::string logForm;
    };
    // posixFailure appends the system's message for the code to its context after " failed: ". Its
    // log form keeps the numeric code, so ENOENT appears as 2.
    const Case cases[] = {
        {BrowserSessionError::posixFailure(9, "dup socket from XPC"),
         "dup socket from XPC failed: Bad file descriptor",
         R"(posixFailure(code: 9, context: "dup socket from XPC"))"},
        {BrowserSessionError::posixFailure(ENOENT, "open"), "open failed: No such file or directory",
         R"(posixFailure(code: 2, context: "open"))"},
        {BrowserSessionError::keyFileMissing("/home/me/.ssh/id_ed25519"),
         "The private key at /home/me/.ssh/id_ed25519 does not exist.",
         R"(keyFileMissing(path: "/home/me/.ssh/id_ed25519"))"},
        {BrowserSessionError::privateKeyReadFailed("id_rsa", "Permission denied"),
         "Failed to read private key at id_rsa: Permission denied",
         R"(privateKeyReadFailed(path: "id_rsa", message: "Permission denied"))"},
        {BrowserSessionError::privateKeyEmpty("id_rsa"), "Private key at id_rsa is empty.",
         R"(privateKeyEmpty(path: "id_rsa"))"},
        {BrowserSessionError::publicKeyReadFailed("id_rsa", "I/O error"),
         "Failed to read public key at id_rsa: I/O error",
         R"(publicKeyReadFailed(path: "id_rsa", message: "I/O error"))"},
        {BrowserSessionError::remoteError("Authentication failed"), "Authentication failed",
         R"(remoteError(message: "Authentication failed"))"},
        {BrowserSessionError::remoteError(""), "", R"(remoteError(message: ""))"},
        {BrowserSessionError::remoteError("say \"hi\"\\\nnext"), "say \"hi\"\\\nnext",
         R"(remoteError(message: "say \"hi\"\\\nnext"))"},
        {BrowserSessionError::kestroSSHExecutableMissing(), "Could not find KestroSSH executable.",
         "kestroSSHExecutableMissing"},
        {BrowserSessionError::identityFileUnavailable(), "No SSH identity file found.",
         "identityFileUnavailable"},
        {BrowserSessionError::keyPathNotConfigured(), "No private key path configured for this server.",
         "keyPathNotConfigured"},
        {BrowserSessionError::passwordMissing(), "No password available for this server.", "passwordMissing"},
        {BrowserSessionError::connectionClosed(), "Connection closed.", "connectionClosed"},
    };
    for (const auto& c : cases) {
        // Streams the log form so a failing row says which case it was.
        EXPECT_EQ(c.error.errorDescription(), c.description) << c.logForm;
        EXPECT_STREQ(c.error.what(), c.description.c_str()) << c.logForm;
        // text() carries no user wording; the log form alone is compared.
        EXPECT_EQ(c.error.text(), c.logForm);
    }

    const auto agent = BrowserSessionKestroAgentConnectionStateError::socketPathUnavailable();
    EXPECT_EQ(agent.errorDescription(), "Kestroagent socket path is not available yet.");
    EXPECT_STREQ(agent.what(), "Kestroagent socket path is not available yet.");
    EXPECT_EQ(agent.text(), "socketPathUnavailable");

    const auto command = BrowserSessionRemoteCommandError::executionFailed("Channel closed");
    EXPECT_EQ(command.errorDescription(), "Channel closed");
    EXPECT_STREQ(command.what(), "Channel closed");
    // Unlike BrowserSessionError, this log form shows its payload without a label.
    EXPECT_EQ(command.text(), R"(executionFailed("Channel closed"))");
    // The description is the bare payload, so an empty message gives an empty description.
    EXPECT_EQ(BrowserSessionRemoteCommandError::executionFailed("").errorDescription(), "");
}

// Equality needs the same case and equal payloads; the same path under different cases still
// differs.
TEST(SessionErrorTextTest, ErrorsAreEqualWhenCaseAndPayloadsAre) {
    EXPECT_EQ(BrowserSessionError::posixFailure(9, "dup"), BrowserSessionError::posixFailure(9, "dup"));
    EXPECT_NE(BrowserSessionError::posixFailure(9, "dup"), BrowserSessionError::posixFailure(10, "dup"));
    EXPECT_NE(BrowserSessionError::keyFileMissing("a"), BrowserSessionError::privateKeyEmpty("a"));
    EXPECT_NE(BrowserSessionError::remoteError("a"), BrowserSessionError::remoteError("b"));
    EXPECT_NE(BrowserSessionRemoteCommandError::executionFailed("a"),
              BrowserSessionRemoteCommandError::executionFailed("b"));
}

// The first throw is caught through the std::exception base and reads what(); the second is caught
// by its own type and exposes its payload.
TEST(SessionErrorTextTest, ErrorsTravelAsExceptions) {
    try {
        throw BrowserSessionError::privateKeyEmpty("k");
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Private key at k is empty.");
    }
    try {
        throw BrowserSessionRemoteCommandError::executionFailed("gone");
    } catch (const BrowserSessionRemoteCommandError& error) {
        EXPECT_EQ(error.payload(), "gone");
    }
}

} // namespace
} // namespace wendar
