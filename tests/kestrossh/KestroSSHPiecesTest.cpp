// The pure pieces of KestroSSH: its half of the socket codec, the reading of
// `ssh -G` output, key file inspection, signal numbers, how a ProxyCommand
// is run, and the loop's terms.
#include "kestrossh/ByteBuffer.h"
#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EndingProxyCommands.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/GatheredSends.h"
#include "kestrossh/PrivateKeyMaterial.h"
#include "kestrossh/ProxyCommand.h"
#include "kestrossh/RemoteCommand.h"
#include "kestrossh/SshConfigQuery.h"
#include "kestrossh/SshHandles.h"
#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "tests/kestrossh/KestroSSHTestClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"
#include "tests/support/WriteFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace wendar;
using namespace wendar::kestrossh;
using namespace wendar::test;
using Client = KestroSSHClientMessage;
using Server = KestroSSHServerMessage;
using namespace std::chrono_literals;

TEST(KestroSSHPieces, ClientMessagesSurviveTheRoundTrip) {
    const std::vector<Client> messages = {
        Client::SetupPortForward{1, 0, "app", 3000},
        Client::SetupPortForward{0xFFFFFFFF, 65535, "", -1},
        Client::StopPortForward{2, 8080},
        Client::Disconnect{3},
        Client::InitialPrivateKey{4, "h\xC3\xA9", "u", 22, bytesOf("ssh-ed25519 AAAA"), bytesOf("KEY"), "pp"},
        Client::InitialPrivateKey{5, "h", std::nullopt, 2222, std::nullopt, {}, std::nullopt},
        Client::InitialPassword{6, "host", std::nullopt, 22, "pw"},
        Client::PassphraseResponse{7, std::nullopt},
        Client::PassphraseResponse{7, ""},
        Client::KestroAgentData{{}},
        Client::KestroAgentData{{0, 1, 0xFF}},
        Client::ExecuteCommand{8, "ls", std::vector<uint8_t>{0, 0xFE}},
        Client::ExecuteCommand{9, "ls", std::nullopt},
        Client::ConnectKestroAgent{10, "/run/agent.sock"},
        Client::Terminate{},
    };
    for (const auto& message : messages) {
        auto payload = message.encode();
        EXPECT_EQ(Client::decode(payload), message) << message.caseName();
        payload.insert(payload.end(), {1, 2, 3});
        EXPECT_EQ(Client::decode(payload), message) << message.caseName() << " with trailing bytes";
    }
}

TEST(KestroSSHPieces, UndecodableClientMessagesKeepTypeAndIdWhenTheyCan) {
    struct Case {
        std::vector<uint8_t> payload;
        std::optional<uint8_t> type;
        std::optional<uint32_t> id;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt},
        {{0x0B, 0, 0, 0, 1}, std::nullopt, std::nullopt},
        {{0x01, 0, 0}, 0x01, std::nullopt},              // the id itself is cut
        {{0x01, 0, 0, 0, 9, 0, 0}, 0x01, 9u},            // the body is cut
        {{0x08, 0, 0, 1, 0, 0, 1, 0xFF, 0}, 0x08, 256u}, // the command is not UTF-8
        {{0x07, 0, 0, 0, 5, 1}, 0x07, std::nullopt},     // agent data carries no id
    };
    for (const auto& c : cases) {
        try {
            Client::decode(c.payload);
            ADD_FAILURE() << "decoded a bad payload of " << c.payload.size() << " bytes";
        } catch (const KestroSSHSocketMessageError& error) {
            EXPECT_EQ(error.errorCase() == KestroSSHSocketMessageError::Case::unknownMessageType, !c.type);
            EXPECT_EQ(Client::requestIdOf(c.payload), c.id);
        }
    }
}

TEST(KestroSSHPieces, ServerMessagesSurviveTheRoundTripAndForeignTextIsRepaired) {
    const std::vector<Server> messages = {
        Server::SetupPortForwardSuccess{1, 40000},
        Server::SetupPortForwardError{2, "busy"},
        Server::StopPortForwardAck{3},
        Server::DisconnectAck{4},
        Server::InitialPrivateKeySuccess{5},
        Server::InitialPrivateKeyError{6, "denied"},
        Server::InitialPasswordSuccess{7},
        Server::InitialPasswordError{8, ""},
        Server::RequestPrivateKeyPassphrase{9, "h", "u", 22},
        Server::RequestPrivateKeyPassphrase{9, "h", std::nullopt, 22},
        Server::KestroAgentData{{0, 0xFF}},
        Server::ExecuteCommandSuccess{10, -1, bytesOf("out"), {0xFF}},
        Server::ExecuteCommandFailure{11, "no"},
        Server::ConnectKestroAgentSuccess{12},
        Server::ConnectKestroAgentFailure{13, "gone"},
    };
    for (const auto& message : messages) {
        EXPECT_EQ(Server::decode(message.encode()), message) << message.caseName();
        auto frame = message.frame();
        ASSERT_GE(frame.size(), 4u);
        uint32_t length =
            (uint32_t(frame[0]) << 24) | (uint32_t(frame[1]) << 16) | (uint32_t(frame[2]) << 8) | frame[3];
        EXPECT_EQ(length, frame.size() - 4);
    }
    // A server's message may be anything; the reply still goes out, readable.
    auto repaired =
        Server::decode(Server(Server::InitialPasswordError{1, "bad \xFF byte \xC3"}).encode());
    EXPECT_EQ(repaired.getIf<Server::InitialPasswordError>()->message, "bad \xEF\xBF\xBD byte \xEF\xBF\xBD");
    std::string longText(70000, 'x');
    longText[65534] = '\xC3';
    longText[65535] = '\xA9';
    auto cut = Server::decode(Server(Server::ExecuteCommandFailure{2, longText}).encode());
    const auto& message = cut.getIf<Server::ExecuteCommandFailure>()->message;
    EXPECT_EQ(message.size(), 65534u) << "cut before the character that would cross the limit";
    EXPECT_TRUE(isValidUtf8(message));
}

TEST(KestroSSHPieces, SshDashGDecidesHostKeyChecks) {
    using Unknown = HostKeySettings::Unknown;
    struct Case {
        std::string output;
        Unknown unknown;
        std::vector<std::string> user;
        std::vector<std::string> global;
    };
    const std::vector<Case> cases = {
        {"user me\nstricthostkeychecking ask\nuserknownhostsfile ~/.ssh/known_hosts ~/.ssh/known_hosts2\n"
         "globalknownhostsfile /etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2\n",
         Unknown::refuse,
         {"/home/me/.ssh/known_hosts", "/home/me/.ssh/known_hosts2"},
         {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}},
        {"stricthostkeychecking true\n", Unknown::refuse, {}, {}},
        {"stricthostkeychecking accept-new\n", Unknown::acceptNew, {}, {}},
        {"stricthostkeychecking false\n", Unknown::accept, {}, {}},
        {"StrictHostKeyChecking no\n", Unknown::accept, {}, {}},
        {"userknownhostsfile %d/kh /abs/%u %h/skipped relative none\n",
         Unknown::refuse,
         {"/home/me/kh", "/abs/me"},
         {}},
        {"", Unknown::refuse, {}, {}},
    };
    EXPECT_TRUE(parseSshDashG("hashknownhosts yes\n", "/h", "u").hashKnownHosts);
    EXPECT_FALSE(parseSshDashG("hashknownhosts no\n", "/h", "u").hashKnownHosts);
    EXPECT_FALSE(parseSshDashG("", "/h", "u").hashKnownHosts);
    for (const auto& c : cases) {
        auto settings = parseSshDashG(c.output, "/home/me", "me");
        EXPECT_EQ(settings.unknownHostKeys, c.unknown) << c.output;
        EXPECT_EQ(settings.userKnownHostsFiles, c.user) << c.output;
        EXPECT_EQ(settings.globalKnownHostsFiles, c.global) << c.output;
    }
}

TEST(KestroSSHPieces, EncryptedKeysAreRecognisedInEveryFormat) {
    TemporaryDirectory folder("wendar-keyformats-");
    struct Case {
        std::string type;
        std::string format;
    };
    const std::vector<Case> cases = {{"ed25519", ""}, {"rsa", "PEM"}, {"ecdsa", "PKCS8"}, {"rsa", "PKCS8"}};
    int n = 0;
    for (const auto& c : cases) {
        for (bool encrypted : {false, true}) {
            std::string path = folder.file("key" + std::to_string(n++));
            std::vector<std::string> command = {
                "ssh-keygen", "-q", "-t", c.type, "-N", encrypted ? "passphrase" : "", "-f", path};
            if (!c.format.empty()) {
                command.insert(command.begin() + 2, {"-m", c.format});
            }
            ChildProcess::checkedOutput(command);
            std::string text = fileContents(path);
            std::string label = c.type + " " + (c.format.empty() ? "OpenSSH" : c.format) +
                                (encrypted ? " encrypted" : " plain");
            EXPECT_EQ(isEncryptedPrivateKey(text), encrypted) << label;
            EXPECT_EQ(importPrivateKey(text, std::nullopt) != nullptr, !encrypted) << label;
            if (encrypted) {
                EXPECT_EQ(importPrivateKey(text, std::string("wrong")), nullptr) << label;
                EXPECT_NE(importPrivateKey(text, std::string("passphrase")), nullptr) << label;
            }
            EXPECT_NE(importPublicKey(fileContents(path + ".pub")), nullptr) << label;
        }
    }
    EXPECT_EQ(importPrivateKey("not a key", std::nullopt), nullptr);
    EXPECT_EQ(importPublicKey("ssh-ed25519"), nullptr);
    EXPECT_EQ(importPublicKey("no-such-type AAAA"), nullptr);
}

TEST(KestroSSHPieces, SignalNamesGiveLinuxNumbers) {
    EXPECT_EQ(RemoteCommand::signalNumber("TERM"), 15);
    EXPECT_EQ(RemoteCommand::signalNumber("KILL"), 9);
    EXPECT_EQ(RemoteCommand::signalNumber("SIGSEGV"), 11);
    EXPECT_EQ(RemoteCommand::signalNumber("PIPE"), 13);
    EXPECT_EQ(RemoteCommand::signalNumber("NOPE"), 0);
}

// KestroSSH starts the ProxyCommand itself: the shell, its arguments and the
// command with its tokens filled in are what libssh ran, and so are its
// standard streams. A shell of the test's own notes them, for libssh forking
// it and for KestroSSH.
TEST(KestroSSHPieces, ProxyCommandsRunAsLibsshRanThem) {
    ASSERT_EQ(ssh_init(), SSH_OK);
    TemporaryDirectory folder("wendar-proxy-command-");
    const std::string noted = folder.file("noted");
    const std::string shell = folder.file("shell");
    writeFile(shell,
              "#!/bin/sh\n"
              "in=$(readlink /proc/$$/fd/0) out=$(readlink /proc/$$/fd/1) error=$(readlink /proc/$$/fd/2)\n"
              "{ printf '%s\\n%s\\n%s\\n%s\\n' \"$0\" \"$1\" \"$2\" \"$error\"\n"
              "  case $in in socket:*) [ \"$in\" = \"$out\" ] && echo 'one socket for both' ;; esac\n"
              "} > '" +
                  noted +
                  ".new'\n"
                  "mv '" +
                  noted + ".new' '" + noted + "'\n",
              0755);
    ScopedEnvironmentVariable recordingShell("SHELL", shell);
    // libssh writes into the ProxyCommand's socket as KestroSSH's process,
    // which ignores SIGPIPE, would: the noting shell may be gone already.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    EventLoop loop;
    ComplaintLog log(loop);
    EndingProxyCommands ending(loop, log);

    // A session as LoginFlow sets it up, none of the user's files read.
    const auto sessionFor = [](const std::string& host, const std::string& user, unsigned int port,
                               const std::string& command) {
        SshSessionPtr session(ssh_new());
        ssh_options_set(session.get(), SSH_OPTIONS_HOST, host.c_str());
        ssh_options_parse_config(session.get(), "/dev/null");
        ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
        // As KestroSSH always did: a user libssh finds wrong is set all the same.
        ssh_options_set(session.get(), SSH_OPTIONS_USER, user.c_str());
        ssh_options_set(session.get(), SSH_OPTIONS_PROXYCOMMAND, command.c_str());
        ssh_set_blocking(session.get(), 0);
        return session;
    };
    const auto takeNoted = [&] {
        if (!waitFor([&] { return ::access(noted.c_str(), F_OK) == 0; }, 30s)) {
            return std::string("(nothing ran)");
        }
        std::string text = fileContents(noted);
        ::unlink(noted.c_str());
        return text;
    };
    // What libssh runs, or nullopt when it refuses to connect at all.
    const auto libsshRuns = [&](ssh_session session) -> std::optional<std::string> {
        if (ssh_connect(session) == SSH_ERROR) {
            return std::nullopt;
        }
        std::string text = takeNoted();
        ssh_disconnect(session);
        return text;
    };
    const auto kestroSSHRuns = [&](ssh_session session,
                                   const std::string& command) -> std::optional<std::string> {
        std::string expanded;
        try {
            expanded = expandProxyCommand(command, ProxyCommandTokens::of(session));
        } catch (const ProxyCommandError&) {
            return std::nullopt;
        }
        ProxyCommand running(expanded, ending);
        return takeNoted();
    };

    const std::string a4089(4089, 'a');
    const struct {
        const char* name;
        std::string host;
        std::string user;
        unsigned int port;
        std::string command;
    } rows[] = {
        {"every token", "127.0.0.1", "someone", 2222, "/bin/true %h %p %r %u %d %l %% \"x y\" '%h' $HOME"},
        {"exec given", "localhost", "u", 22, "exec /bin/true %h"},
        {"exec without its space", "localhost", "u", 22, "execfoo %h"},
        {"exec after a space", "localhost", "u", 22, " exec foo"},
        {"a percent sign at the end", "localhost", "u", 22, "foo %%%"},
        {"a percent sign, then h", "localhost", "u", 22, "foo %%h"},
        {"a ProxyJump's command", "::1", "u", 22, "ssh -l jumper -p 2200 -W '[%h]:%p' localhost"},
        {"a user with an at sign", "localhost", "me@domain", 22, "foo %r"},
        {"an unknown token", "localhost", "u", 22, "foo %n"},
        {"as long as it may be", "localhost", "u", 22, a4089 + "%%"},
        {"one byte longer", "localhost", "u", 22, a4089 + "a%%"},
        {"as long as it may be, filled in", "localhost", "u", 22, std::string(4081, 'a') + "%h"},
        {"one byte longer, filled in", "localhost", "u", 22, std::string(4082, 'a') + "%h"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = sessionFor(row.host, row.user, row.port, row.command);
        const std::optional<std::string> expected = libsshRuns(session.get());
        auto again = sessionFor(row.host, row.user, row.port, row.command);
        EXPECT_EQ(kestroSSHRuns(again.get(), row.command), expected);
        if (expected) {
            EXPECT_NE(expected->find("\n/dev/null\none socket for both\n"), std::string::npos) << *expected;
        }
    }

    // A host or user name the shell would read as more than a plain word never
    // gets into the command (libssh checks the host, and notes a user it finds
    // wrong but keeps it, and KestroSSH went on).
    const struct {
        const char* name;
        ProxyCommandTokens tokens;
        std::string command;
        std::string errorPart; // empty: it runs
    } names[] = {
        {"plain names",
         {"host-1.example", 22, "me_2+x@corp.example", "local", "/home/local/.ssh"},
         "%h %r %u",
         ""},
        {"a user with a command after it", {"h", 22, "me;touch x", "l", "/"}, "%r", "the user name"},
        {"a user with a space", {"h", 22, "me x", "l", "/"}, "%r", "the user name"},
        {"a user that reads as an option", {"h", 22, "-oProxyCommand=x", "l", "/"}, "%r", "the user name"},
        {"a user with a pattern", {"h", 22, "m*", "l", "/"}, "%r", "the user name"},
        {"a host with a substitution", {"$(touch x)", 22, "u", "l", "/"}, "%h", "the host name"},
        {"a quoted host", {"h'x", 22, "u", "l", "/"}, "'%h'", "the host name"},
        {"a local account with a space", {"h", 22, "u", "l x", "/"}, "%u", "the local account name"},
        {"names the command does not use", {"h;x", 22, "u;x", "l;x", "/"}, "%%h %p", ""},
    };
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        try {
            expandProxyCommand(row.command, row.tokens);
            EXPECT_EQ(row.errorPart, "");
        } catch (const ProxyCommandError& error) {
            EXPECT_NE(row.errorPart, "");
            EXPECT_EQ(error.message.rfind(row.errorPart, 0), 0u) << error.message;
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    ssh_finalize();
}

namespace {

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = uint8_t(seed + i * 7);
    }
    return bytes;
}

void fill(ByteBuffer& buffer, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        auto [into, room] = buffer.writable();
        ASSERT_GT(room, 0u);
        size_t n = std::min(room, bytes.size() - done);
        std::memcpy(into, bytes.data() + done, n);
        buffer.commit(n);
        done += n;
    }
}

std::vector<uint8_t> takeAll(ByteBuffer& buffer) {
    std::vector<uint8_t> bytes(buffer.data(), buffer.data() + buffer.size());
    buffer.consume(buffer.size());
    return bytes;
}

} // namespace

// Drained buffers hand their storage on through the pool: whatever the order
// of draining and filling, each buffer reads back exactly its own bytes, also
// once it grows past the first block, and the pool keeps no more than its
// limit, nor any grown block.
TEST(KestroSSHPieces, ByteBuffersThatShareAPoolKeepTheirOwnBytes) {
    const size_t block = ByteBuffer::initialSize;
    struct Case {
        const char* name;
        size_t first;
        size_t second;
    };
    const Case cases[] = {
        {"small requests", 100, 300},
        {"a block each, exactly", block, block},
        {"one grows past its block", 100, block * 3 + 5},
        {"both grow", block + 1, block * 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer a(512 * 1024);
        ByteBuffer b(512 * 1024);
        for (int turn = 0; turn < 4; ++turn) {
            const auto forA = pattern(c.first, uint8_t(turn));
            const auto forB = pattern(c.second, uint8_t(100 + turn));
            fill(a, forA);
            fill(b, forB);
            if (turn % 2) {
                EXPECT_EQ(takeAll(b), forB);
                fill(b, forA);
                EXPECT_EQ(takeAll(a), forA);
                EXPECT_EQ(takeAll(b), forA);
            } else {
                EXPECT_EQ(takeAll(a), forA);
                EXPECT_EQ(takeAll(b), forB);
            }
            EXPECT_TRUE(a.empty());
            EXPECT_TRUE(b.empty());
        }
    }
    // A burst: many buffers drain at once, more than the pool keeps.
    std::vector<std::unique_ptr<ByteBuffer>> burst;
    for (size_t i = 0; i < ByteBuffer::poolLimit * 2; ++i) {
        burst.push_back(std::make_unique<ByteBuffer>(512 * 1024));
        fill(*burst.back(), pattern(10, uint8_t(i)));
    }
    for (auto& buffer : burst) {
        buffer->consume(buffer->size());
    }
    EXPECT_EQ(ByteBuffer::pooledBlocks(), ByteBuffer::poolLimit);
    // A grown block goes back to the allocator, not to the pool.
    for (auto& buffer : burst) {
        fill(*buffer, pattern(10, 1)); // takes the pooled blocks
    }
    ASSERT_EQ(ByteBuffer::pooledBlocks(), 0u);
    ByteBuffer grown(512 * 1024);
    fill(grown, pattern(block * 2, 3));
    const size_t pooledWhileGrown = ByteBuffer::pooledBlocks(); // its first block, given back as it grew
    EXPECT_EQ(takeAll(grown), pattern(block * 2, 3));
    EXPECT_EQ(ByteBuffer::pooledBlocks(), pooledWhileGrown);
}

namespace {

// A connected pair of unix stream sockets whose sending side takes
// little (small buffers), both ends non-blocking.
struct SocketPair {
    int ours = -1;
    int theirs = -1;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        ours = fds[0];
        theirs = fds[1];
        int small = 4096;
        ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~SocketPair() {
        GatheredSends::forget(ours);
        if (ours >= 0) {
            ::close(ours);
        }
        if (theirs >= 0) {
            ::close(theirs);
        }
    }
    // Everything the peer can read now.
    std::string readNow() const {
        std::string text;
        char piece[65536];
        ssize_t n;
        while ((n = ::recv(theirs, piece, sizeof piece, MSG_DONTWAIT)) > 0) {
            text.append(piece, size_t(n));
        }
        return text;
    }
};

ssize_t sendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

} // namespace

// What is sent on the gathered socket inside a scope reaches the peer only
// when the scope ends, whole and in order; what the kernel does not take then
// waits, ahead of later sends, which never fail or come short meanwhile; a
// broken socket shows at the next send; other sockets are not held.
TEST(KestroSSHPieces, GatheredSendsLeaveTogetherAndInOrder) {
    if (!GatheredSends::available()) {
        GTEST_SKIP() << "sanitizer builds gather nothing";
    }
    {
        SocketPair pair;
        SocketPair other;
        {
            GatheredSends gathered(pair.ours);
            for (int i = 0; i < 10; ++i) {
                ASSERT_EQ(sendText(pair.ours, "packet " + std::to_string(i) + ";"), 9);
            }
            pollfd writable{pair.ours, POLLOUT, 0};
            EXPECT_EQ(::poll(&writable, 1, 0), 1);
            EXPECT_EQ(writable.revents, POLLOUT);
            ASSERT_EQ(sendText(other.ours, "elsewhere"), 9);
            EXPECT_EQ(other.readNow(), "elsewhere");
            EXPECT_EQ(pair.readNow(), "");
            EXPECT_EQ(GatheredSends::waiting(pair.ours), 90u);
        }
        EXPECT_EQ(GatheredSends::waiting(pair.ours), 0u);
        std::string expected;
        for (int i = 0; i < 10; ++i) {
            expected += "packet " + std::to_string(i) + ";";
        }
        EXPECT_EQ(pair.readNow(), expected);
    }
    {
        // More than the kernel takes: the rest waits, and a later send goes behind it.
        SocketPair pair;
        const std::string large(1 << 20, 'x');
        {
            GatheredSends gathered(pair.ours);
            ASSERT_EQ(sendText(pair.ours, large), ssize_t(large.size()));
        }
        ASSERT_GT(GatheredSends::waiting(pair.ours), 0u);
        ASSERT_EQ(sendText(pair.ours, "after"), 5);
        std::string received;
        for (int i = 0; i < 100000 && received.size() < large.size() + 5; ++i) {
            received += pair.readNow();
            GatheredSends::flush(pair.ours);
        }
        EXPECT_EQ(received.size(), large.size() + 5);
        EXPECT_EQ(received.substr(large.size()), "after");
        EXPECT_EQ(GatheredSends::waiting(pair.ours), 0u);
    }
    {
        // The peer is gone: the end of the scope cannot deliver, the next send fails.
        SocketPair pair;
        ::close(pair.theirs);
        pair.theirs = -1;
        {
            GatheredSends gathered(pair.ours);
            EXPECT_EQ(sendText(pair.ours, "lost"), 4);
        }
        errno = 0;
        EXPECT_EQ(sendText(pair.ours, "next"), -1);
        EXPECT_EQ(errno, EPIPE);
    }
}

namespace {

// Runs one round of loop and gives the calls its handlers noted in it, in
// order; a timer keeps the wait short when nothing is ready.
std::vector<std::string> oneRoundOf(EventLoop& loop, std::vector<std::string>& calls) {
    calls.clear();
    loop.setAfterRound([&loop] {
        loop.stop();
        return false;
    });
    const auto timer = loop.addTimer(50ms, [] {});
    loop.run();
    loop.cancelTimer(timer);
    std::sort(calls.begin(), calls.end());
    return calls;
}

} // namespace

// The loop waits with epoll but keeps poll's terms, which every watcher was
// written against: each watch of a descriptor gets the events it asked for
// (and errors), a paused one nothing, not even a hang-up; a watch added in a
// round waits for the next, and one removed is never called again.
TEST(KestroSSHPieces, TheLoopKeepsPollsTermsForEveryWatch) {
    EventLoop loop;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, other), 0);
    std::vector<std::string> calls;
    const auto note = [&](const std::string& who) {
        return [&calls, who](short revents) {
            std::string text = who;
            for (auto [bit, name] : {std::pair{POLLIN, " in"}, {POLLOUT, " out"}, {POLLHUP, " hup"}}) {
                if (revents & bit) {
                    text += name;
                }
            }
            calls.push_back(text);
        };
    };
    const auto oneRound = [&] { return oneRoundOf(loop, calls); };
    using Calls = std::vector<std::string>;

    const auto reader = loop.watch(pair[0], POLLIN, note("reader"));
    const auto writer = loop.watch(pair[0], POLLOUT, note("writer"));
    const auto paused = loop.watch(pair[0], 0, note("paused"));
    EXPECT_EQ(oneRound(), (Calls{"writer out"}));
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(oneRound(), (Calls{"reader in", "writer out"}));

    loop.unwatch(writer);
    ::close(pair[1]);
    EXPECT_EQ(oneRound(), (Calls{"reader in hup"}));
    loop.setEvents(reader, 0);
    EXPECT_EQ(oneRound(), Calls{}) << "a paused watch hears no hang-up";
    loop.setEvents(paused, POLLIN);
    EXPECT_EQ(oneRound(), (Calls{"paused in hup"}));
    loop.unwatch(paused);

    // A handler that adds a watch of a ready descriptor, and one that removes
    // another ready one: whichever of the two ran first, the other is never
    // called in that round, and the added one only in the next.
    ASSERT_EQ(::write(other[1], "y", 1), 1);
    EventLoop::WatchId first = 0;
    EventLoop::WatchId second = 0;
    EventLoop::WatchId added = 0;
    first = loop.watch(other[0], POLLIN, [&](short) {
        calls.push_back("first");
        loop.unwatch(second);
        added = loop.watch(other[0], POLLIN, note("added"));
    });
    second = loop.watch(other[0], POLLIN, [&](short) {
        calls.push_back("second");
        loop.unwatch(first);
    });
    const Calls round = oneRound();
    ASSERT_EQ(round.size(), 1u);
    if (round[0] == "first") {
        EXPECT_EQ(oneRound(), (Calls{"added in", "first"}));
    } else {
        EXPECT_EQ(round, Calls{"second"});
    }
    loop.unwatch(first);
    loop.unwatch(second);
    loop.unwatch(added);
    loop.unwatch(reader);
    for (int fd : {pair[0], other[0], other[1]}) {
        ::close(fd);
    }
}

// A handler that closes its descriptor while the next one opened in the same
// round gets its number (a client that resets while another connects; a
// forward stopped and started again; a socket closed before its watch went):
// the new socket is heard, and the old one's events, should anything still
// hold it open, never reach the new watch.
TEST(KestroSSHPieces, TheLoopHearsADescriptorNumberReusedWithinARound) {
    struct Row {
        const char* name;
        bool oldSocketHeldElsewhere;
        // Closed behind its watch's back (libssh closes a failed
        // connection's socket), the watch removed only after the new one came.
        bool unwatchedLast;
    };
    for (const Row& row : {Row{"closed", false, false}, Row{"still held by a copy", true, false},
                           Row{"closed before its unwatch", false, true}}) {
        SCOPED_TRACE(row.name);
        EventLoop loop;
        int old[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, old), 0);
        ASSERT_EQ(::write(old[1], "x", 1), 1);
        int held = -1;
        int fresh[2] = {-1, -1};
        std::vector<std::string> calls;
        EventLoop::WatchId oldWatch = 0;
        EventLoop::WatchId freshWatch = 0;
        const int number = old[0];
        oldWatch = loop.watch(old[0], POLLIN, [&](short) {
            if (!row.unwatchedLast) {
                loop.unwatch(oldWatch);
            }
            if (row.oldSocketHeldElsewhere) {
                held = ::dup(old[0]);
            }
            ::close(old[0]);
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fresh), 0);
            if (fresh[0] != number) {
                ASSERT_EQ(::dup3(fresh[0], number, O_CLOEXEC), number);
                ::close(fresh[0]);
                fresh[0] = number;
            }
            freshWatch = loop.watch(fresh[0], POLLIN, [&](short revents) {
                char byte;
                const ssize_t n = ::recv(fresh[0], &byte, 1, 0);
                calls.push_back(n == 1 ? std::string("fresh ") + byte : "fresh: nothing to read");
                (void)revents;
            });
            if (row.unwatchedLast) {
                loop.unwatch(oldWatch);
            }
        });
        const auto oneRound = [&] { return oneRoundOf(loop, calls); };
        using Calls = std::vector<std::string>;
        oneRound();
        ASSERT_EQ(fresh[0], number);
        EXPECT_EQ(oneRound(), Calls{}) << "the old socket still holds a byte: nothing of it is the new one's";
        ASSERT_EQ(::write(fresh[1], "y", 1), 1);
        EXPECT_EQ(oneRound(), Calls{"fresh y"});
        loop.unwatch(freshWatch);
        for (int fd : {old[1], held, fresh[0], fresh[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}
