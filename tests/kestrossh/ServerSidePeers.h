#pragma once

#include "tests/kestrossh/KestroSSHTestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessList.h"
#include "tests/support/SshdServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendar::test {

// An initialPrivateKey request for the fixture's server and account with the
// key file at keyPath (and its ".pub" file when withPublicKey).
KestroSSHClientMessage keyLoginRequest(const SshdServer& sshd, uint32_t id, const std::string& keyPath,
                                       std::optional<std::string> passphrase = std::nullopt,
                                       bool withPublicKey = false);
// Logs the client in with the fixture's plain key (the host key must be known).
void logInWithKey(KestroSSHTestClient& client, const SshdServer& sshd, uint32_t id = 1);

// A program that runs on the server side as the server's test account (as a
// remote web server or the agent would), in a folder readable by that account.
class ServerSidePeer {
public:
    // Starts `python3 -m http.server` serving folder() on a loopback port that
    // the kernel picks as it binds.
    static std::unique_ptr<ServerSidePeer> httpServer(const SshdServer& sshd);
    // Starts the test TCP server below in one of its modes on a free port:
    //   digest: reads until end of stream, answers "<count> <sha256>\n", closes.
    //   greet:  sends "hello\n", shuts down its sending side, reads until end
    //           of stream and prints "<count> <sha256>" on its standard output.
    //   source <bytes>: sends that many pattern bytes (byte i is i % 251), closes.
    //   echo:   sends back what it reads until end of stream.
    //   drip <bytes> <milliseconds>: sends that many bytes that often until
    //         the connection goes.
    //   slow-digest <bytes> <milliseconds> [<delay seconds>]: with a receive
    //         buffer of 64 KiB, waits, then reads that many bytes at a time,
    //         pausing that long after each, until end of stream, and prints
    //         "<count> <sha256>" on its standard output.
    //   sink [<delay seconds>]: waits, then reads and counts until end of
    //         stream and prints the count.
    //   ended-sink <path>: shuts down its sending side at once, waits until
    //         path exists, then reads and counts as sink does.
    static std::unique_ptr<ServerSidePeer> tcpServer(const SshdServer& sshd,
                                                     const std::vector<std::string>& mode);
    // Starts a unix socket echo server at socketPath() (one connection at a time).
    // A silent one accepts the first connection and never reads from it.
    static std::unique_ptr<ServerSidePeer> unixEchoServer(const SshdServer& sshd, bool silent = false);
    // As above, but serving connections side by side and telling them apart:
    // each starts with "connection <n>\n" (n counts from 1) before the echo, and
    // "closed <n>" comes on process()'s output when the connection has ended.
    static std::unique_ptr<ServerSidePeer> taggedUnixEchoServer(const SshdServer& sshd);
    // As unixEchoServer, but reading everything and sending nothing back.
    static std::unique_ptr<ServerSidePeer> unixSinkServer(const SshdServer& sshd);
    // As unixEchoServer, but taking in the first packageBytes bytes without a
    // word (as the agent takes in a package) before it echoes what follows.
    static std::unique_ptr<ServerSidePeer> unixPackageServer(const SshdServer& sshd, uint64_t packageBytes);
    // As unixEchoServer, but echoing line by line, the second line only once
    // releaseSecondAnswer() was called.
    static std::unique_ptr<ServerSidePeer> unixInTurnServer(const SshdServer& sshd);

    ~ServerSidePeer();

    int port() const { return port_; }
    const std::string& folder() const { return folder_->path(); }
    const std::string& socketPath() const { return socketPath_; }
    ChildProcess& process() { return *process_; }
    void releaseSecondAnswer();
    // The bytes that reached the peer's connection(s) and wait unread, as one
    // that was stopped leaves them; nothing while it has accepted none.
    std::optional<size_t> unreadBytes() const;

private:
    ServerSidePeer() = default;
    static std::unique_ptr<ServerSidePeer> startUnixEcho(const SshdServer& sshd, const std::string& mode,
                                                         const std::vector<std::string>& modeArguments = {});
    // Starts the program as the server's account and returns its first line,
    // which it writes once it listens.
    std::string start(const SshdServer& sshd, const std::vector<std::string>& arguments);
    // Starts one of the scripts above, which write "ready" once they listen.
    void startScript(const SshdServer& sshd, const std::vector<std::string>& arguments);

    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    std::string socketPath_;
    std::string releasedPath_;
};

// Connects the logged-in client's agent channel to the unix socket server, with
// request id; throws unless KestroSSH answers with success.
void connectAgent(KestroSSHTestClient& client, const ServerSidePeer& server, uint32_t id = 1);

// Holds the server's answers to one client while it lives: the sshd session
// process of the client's connection (the one that opens channels and connects
// to server-side sockets) is stopped, and continues when this goes or on
// release(). A unix socket connect completes in the listener's backlog before
// any accept, so holding a peer's accept would not hold the server's answer.
class ServerAnswersHeld {
public:
    // The test account's sshd session processes now; take them before the
    // client logs in.
    static std::vector<ProcessIdentity> sessionsOf(const SshdServer& sshd);
    // Waits for the session process(es) that came since `earlier` (the new
    // client's, which sshd starts once the login succeeded) and stops them.
    ServerAnswersHeld(const SshdServer& sshd, const std::vector<ProcessIdentity>& earlier);
    ~ServerAnswersHeld();
    ServerAnswersHeld(const ServerAnswersHeld&) = delete;
    ServerAnswersHeld& operator=(const ServerAnswersHeld&) = delete;

    void release();
    // Ends the held processes instead: the server drops the client's
    // connection, as a lost link would.
    void dropConnection();

private:
    std::vector<ProcessIdentity> stopped_;
};

// Blocking loopback TCP helpers for the local side of a forward.
int connectToLoopback(int port);
void sendAll(int fd, const std::string& data);
std::string receiveUntilEnd(int fd);

// "<count> <sha256>" of data, as the digest modes print it.
std::string digestLine(const std::string& data);
// count bytes where byte i is i % 251.
std::string patternBytes(size_t count);

} // namespace wendar::test
