#pragma once

// Helpers for the tests of the session's agent half against a scripted SSH
// client process: agent bytes both ways, answers to remote commands (scripted,
// or by running the received command text in a local shell that plays the
// server), and window controllers that record the alerts they are asked for.

#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TextContains.h"

#include "app/session/BrowserSession.h"
#include "app/session/ErrorText.h"
#include "tests/session/RecordingSessionWindow.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wendar::test {

// No service is reachable from the programs that include this: every service
// call fails at once instead of waiting for a bus.
inline const bool agentTestsUseNoServices = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendar-test-bus", 1);
    return true;
}();

// An outcome's error in its log form, or "no error".
template <typename O> std::string errorText(const O& outcome) {
    return outcome->error ? describeError(outcome->error) : std::string("no error");
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

inline void sendAgentBytes(ScriptedKestroSSH& peer, std::string_view bytes) {
    peer.send(KestroSSHServerMessage::KestroAgentData{bytesOf(bytes)});
}

// The version header of a protocol version, big-endian.
inline std::string versionHeader(uint32_t version) {
    return {char(version >> 24), char(version >> 16), char(version >> 8), char(version)};
}

// The text of the next agent-data message the session sends.
inline std::string nextAgentLine(ScriptedKestroSSH& peer) {
    auto data = peer.expect<KestroSSHClientMessage::KestroAgentData>();
    return std::string(data.bytes.begin(), data.bytes.end());
}

// Expects the next executeCommand and answers it as given; returns the request.
inline KestroSSHClientMessage::ExecuteCommand answerCommand(ScriptedKestroSSH& peer, int32_t exitStatus,
                                                            std::string_view output = {},
                                                            std::string_view errorOutput = {}) {
    auto request = peer.expect<KestroSSHClientMessage::ExecuteCommand>();
    peer.send(KestroSSHServerMessage::ExecuteCommandSuccess{request.requestId, exitStatus, bytesOf(output),
                                                            bytesOf(errorOutput)});
    return request;
}

// Plays the server's shell: runs each received command text with /bin/sh in a
// home folder of its own, with the PATH the test chooses, and answers with the
// real exit status and output.
class LocalServerShell {
public:
    LocalServerShell() : home_("wendar-agent-home-") {}

    const std::string& home() const { return home_.path(); }
    std::string agentFolder() const { return home() + "/.kestroagent"; }
    std::string path = "/usr/local/bin:/usr/bin:/bin";

    struct Answered {
        KestroSSHClientMessage::ExecuteCommand request;
        ChildProcess::Result result;
    };

    Answered answer(ScriptedKestroSSH& peer) {
        auto request = peer.expect<KestroSSHClientMessage::ExecuteCommand>();
        ChildProcess::Options options;
        options.setEnvironment = {{"HOME", home()}, {"PATH", path}};
        options.workingDirectory = home();
        std::string input;
        if (request.stdin) {
            input.assign(request.stdin->begin(), request.stdin->end());
        }
        ChildProcess::Result result = ChildProcess::run({"/bin/sh", "-c", request.command}, options, input);
        peer.send(KestroSSHServerMessage::ExecuteCommandSuccess{
            request.requestId, result.exitStatus, bytesOf(result.standardOutput), bytesOf(result.standardError)});
        return {request, result};
    }

    // A unix socket file at path, as a listening agent leaves it.
    static void createSocketFile(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
        if (bound != 0) {
            throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
        }
    }

private:
    TemporaryDirectory home_;
};

// Learns the agent's socket path as the login's check does (the agent does not
// run yet): the home folder, then a failed check.
inline void learnAgentSocketPath(ScriptedKestroSSH& peer, const std::shared_ptr<BrowserSession>& session) {
    auto check = start(session->checkAgentRunning());
    answerCommand(peer, 0, "/home/alice\n");
    answerCommand(peer, 1);
    ASSERT_TRUE(finishes(check));
    ASSERT_EQ(session->kestroAgentSocketPath(), "/home/alice/.kestroagent/kestroagent.sock");
}

// Ends a build of the agent (a rebuild, or the user's install) the way the
// server does: the install script succeeds, the channel opens, the header comes.
inline void finishAgentBuildAndConnect(ScriptedKestroSSH& peer, const std::shared_ptr<BrowserSession>& session) {
    answerCommand(peer, 0);
    auto connect = peer.expect<KestroSSHClientMessage::ConnectKestroAgent>();
    peer.send(KestroSSHServerMessage::ConnectKestroAgentSuccess{connect.requestId});
    sendAgentBytes(peer, versionHeader(2));
    EXPECT_EQ(nextAgentLine(peer), "VERSION\n");
    ASSERT_TRUE(DispatchQueue::runMainUntil(
        [&] { return session->kestroAgentState() == BrowserSession::KestroAgentState::connected(); },
        std::chrono::seconds(5)));
    // The session finishes with the query (and logs it) before the test goes on.
    ASSERT_TRUE(waitUntilDelivered());
}

// Reaches connected the way a rebuild does: install, connect, version header.
inline void connectAgentByRebuild(ScriptedKestroSSH& peer, const std::shared_ptr<BrowserSession>& session) {
    learnAgentSocketPath(peer, session);
    session->startAgentAutoUpdate();
    finishAgentBuildAndConnect(peer, session);
}

// Every log line of the session captured while fn runs and while the sessions
// take in what the scripted peers sent meanwhile. The capture ends however fn
// ends: one left open by a throw aborts the program at its next capture, and
// every case still to run with it. What a throw cut short goes to the output.
template <typename Fn> std::string capturedLog(Fn&& fn) {
    struct Capture {
        Capture() { testing::internal::CaptureStdout(); }
        ~Capture() {
            if (open) {
                std::cout << testing::internal::GetCapturedStdout() << std::flush;
            }
        }
        std::string end() {
            open = false;
            return testing::internal::GetCapturedStdout();
        }
        bool open = true;
    } capture;
    fn();
    EXPECT_TRUE(waitUntilDelivered()) << "a session did not read what its peer sent";
    return capture.end();
}

} // namespace wendar::test
