/*
 * Starts helper programs on the server side as the sshd fixture's test account and gives tests
 * ways to hold or watch them. Each `ServerSidePeer` factory makes a temporary folder, writes an
 * embedded Python script there when it needs one, and calls `start`, which hands the folder to the
 * account, launches the program under setpriv and returns once the program prints its first line.
 * `ServerAnswersHeld` finds the account's sshd processes and sends them SIGSTOP to hold the
 * server's answers, then SIGCONT or kill. The free functions build login requests and do blocking
 * loopback I/O and digests that tests compare with the scripts' output.
 */
#include "tests/kestrossh/ServerSidePeers.h"

#include "tests/support/FreePort.h"
#include "tests/support/ProcessList.h"
#include "tests/support/WriteFile.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

using namespace std::chrono_literals;
using Client = KestroSSHClientMessage;
using Server = KestroSSHServerMessage;

// Listens on the port given as its first argument and serves each accepted connection on its own
// daemon thread, so connections run side by side and the script never waits for them at exit. Any
// OSError, such as a reset connection, just closes that connection. It prints "ready" only after
// listen, which is what startScript waits for.
const char* tcpServerScript = R"PY(
import hashlib, os, socket, sys, threading, time

def digest(conn):
    h = hashlib.sha256(); n = 0
    while True:
        b = conn.recv(65536)
        if not b: break
        h.update(b); n += len(b)
    return "%d %s" % (n, h.hexdigest())

def serve(conn, mode):
    try:
        if mode[0] == "digest":
            line = digest(conn)
            conn.sendall((line + "\n").encode())
        elif mode[0] == "greet":
            conn.sendall(b"hello\n")
            conn.shutdown(socket.SHUT_WR)
            print(digest(conn), flush=True)
        elif mode[0] == "source":
            total = int(mode[1]); block = bytes(i % 251 for i in range(251 * 1024)); sent = 0
            while sent < total:
                # each block starts at a multiple of 251, so the pattern continues
                part = block[: min(len(block), total - sent)]
                conn.sendall(part); sent += len(part)
        elif mode[0] == "drip":
            while True:
                conn.sendall(b"d" * int(mode[1])); time.sleep(int(mode[2]) / 1000)
        elif mode[0] == "echo":
            while True:
                b = conn.recv(65536)
                if not b: break
                conn.sendall(b)
        elif mode[0] == "slow-digest":
            time.sleep(float(mode[3]) if len(mode) > 3 else 0)
            h = hashlib.sha256(); n = 0; burst = int(mode[1]); ended = False
            while not ended:
                got = 0
                while got < burst:
                    b = conn.recv(min(65536, burst - got))
                    if not b:
                        ended = True; break
                    h.update(b); n += len(b); got += len(b)
                time.sleep(int(mode[2]) / 1000)
            print("%d %s" % (n, h.hexdigest()), flush=True)
        elif mode[0] in ("sink", "ended-sink"):
            if mode[0] == "ended-sink":
                conn.shutdown(socket.SHUT_WR)
                while not os.path.exists(mode[1]):
                    time.sleep(0.05)
            else:
                time.sleep(float(mode[1]) if len(mode) > 1 else 0)
            n = 0
            while True:
                b = conn.recv(65536)
                if not b: break
                n += len(b)
            print(n, flush=True)
    except OSError:
        pass
    finally:
        conn.close()

port = int(sys.argv[1]); mode = sys.argv[2:]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if mode[0] == "slow-digest":
    # set before listening, so that the connections' window scale fits it
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
s.bind(("127.0.0.1", port)); s.listen(4096)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c, mode), daemon=True).start()
)PY";

// Connections are served one after another in the accept loop, except in tagged mode, which gives
// each its own thread. In silent mode the loop sleeps right after the first accept and never
// reads. Package mode swallows the given byte count first. In-turn mode holds back the second
// complete line until the release file exists, polling every 20 ms.
const char* unixEchoScript = R"PY(
import os, socket, sys, threading, time
path = sys.argv[1]; mode = sys.argv[2] if len(sys.argv) > 2 else ""
tagged = mode == "tagged"; silent = mode == "silent"; sink = mode == "sink"
package = int(sys.argv[3]) if mode == "package" else 0
inTurn = mode == "in-turn"
released = sys.argv[3] if inTurn else ""
s = socket.socket(socket.AF_UNIX); s.bind(path); s.listen(8)
print("ready", flush=True)

def echo(c, number):
    if tagged:
        c.sendall(b"connection %d\n" % number)
    left = package
    while left > 0:
        b = c.recv(min(left, 65536))
        if not b: break
        left -= len(b)
    lines = 0; pending = b""
    while True:
        b = c.recv(65536)
        if not b: break
        if sink:
            continue
        if not inTurn:
            c.sendall(b)
            continue
        pending += b
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines += 1
            while lines == 2 and not os.path.exists(released):
                time.sleep(0.02)
            c.sendall(line + b"\n")
    c.close()
    if tagged:
        print("closed %d" % number, flush=True)

number = 0
while True:
    c, _ = s.accept()
    number += 1
    while silent:
        time.sleep(3600)
    if tagged:
        threading.Thread(target=echo, args=(c, number), daemon=True).start()
    else:
        echo(c, number)
)PY";

struct Account {
    uid_t uid;
    gid_t gid;
};

// Takes the account from the owner of the fixture's home folder, not from a name lookup. It throws
// when the folder can't be read.
Account accountOf(const SshdServer& sshd) {
    struct stat home {};
    if (::stat(sshd.userHome().c_str(), &home) != 0) {
        throw std::runtime_error("cannot stat the test account's home");
    }
    return {home.st_uid, home.st_gid};
}

} // namespace

// The public key is filled in only when withPublicKey is set; otherwise the field keeps its
// default. A nullopt passphrase leaves the request with none.
KestroSSHClientMessage keyLoginRequest(const SshdServer& sshd, uint32_t id, const std::string& keyPath,
                                       std::optional<std::string> passphrase, bool withPublicKey) {
    Client::InitialPrivateKey login;
    login.requestId = id;
    login.hostname = sshd.host();
    login.username = sshd.userName();
    login.port = sshd.port();
    if (withPublicKey) {
        login.publicKey = readFileBytes(keyPath + ".pub");
    }
    login.privateKey = readFileBytes(keyPath);
    login.passphrase = std::move(passphrase);
    return login;
}

void logInWithKey(KestroSSHTestClient& client, const SshdServer& sshd, uint32_t id) {
    client.send(keyLoginRequest(sshd, id, sshd.privateKeyPath()));
    // receiveReply picks the reply by id, so unrelated messages that come first stay queued for
    // the test.
    auto reply = client.receiveReply(id);
    // Compares the whole message, so an error reply, or a success of another kind or id, throws
    // with KestroSSH's log attached.
    if (reply != Server(Server::InitialPrivateKeySuccess{id})) {
        throw std::runtime_error("login failed\n" + client.log());
    }
}

void connectAgent(KestroSSHTestClient& client, const ServerSidePeer& server, uint32_t id) {
    client.send(Client::ConnectKestroAgent{id, server.socketPath()});
    if (client.receiveReply(id) != Server(Server::ConnectKestroAgentSuccess{id})) {
        throw std::runtime_error("the agent connect failed\n" + client.log());
    }
}

ServerSidePeer::~ServerSidePeer() {
    // Ends the process before the member destructors remove the folder it works in.
    process_.reset();
}

std::string ServerSidePeer::start(const SshdServer& sshd, const std::vector<std::string>& arguments) {
    // The account must own the folder: the scripts bind their unix socket in it, and the HTTP
    // server serves it.
    Account account = accountOf(sshd);
    ::chown(folder_->path().c_str(), account.uid, account.gid);
    ::chmod(folder_->path().c_str(), 0755);
    // `--clear-groups` drops the test's supplementary groups, so the program has only the
    // account's uid and gid.
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(account.uid),
                                        "--regid=" + std::to_string(account.gid), "--clear-groups", "--"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::pipe;
    // Standard error is discarded, so readLine sees only the program's own standard output.
    options.standardError = ChildProcess::Stream::null;
    options.workingDirectory = folder_->path();
    // HOME points at the account's home rather than the test's.
    options.setEnvironment = {{"HOME", sshd.userHome()}};
    process_ = std::make_unique<ChildProcess>(command, options);
    // Each peer says when it listens; a probe connection would be counted by
    // them as a real one, and could reach another program's listener.
    if (std::optional<std::string> line = process_->readLine()) {
        // The first output line is the program's own signal that it listens. When no line comes,
        // the program ended or closed its output first.
        return *line;
    }
    throw std::runtime_error("server-side peer did not start: " + ChildProcess::describe(command));
}

void ServerSidePeer::startScript(const SshdServer& sshd, const std::vector<std::string>& arguments) {
    if (start(sshd, arguments) != "ready") {
        throw std::runtime_error("server-side peer did not start: " + ChildProcess::describe(arguments));
    }
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::httpServer(const SshdServer& sshd) {
    std::unique_ptr<ServerSidePeer> peer(new ServerSidePeer());
    peer->folder_ = std::make_unique<TemporaryDirectory>("wendar-http-");
    // Port 0: the kernel picks a free port as the server binds, and the server
    // names it in its first line ("Serving HTTP on 127.0.0.1 port <n> ...").
    const std::string listening =
        peer->start(sshd, {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                           "--directory", peer->folder_->path()});
    const auto at = listening.find(" port ");
    if (at == std::string::npos || (peer->port_ = std::atoi(listening.c_str() + at + 6)) <= 0) {
        throw std::runtime_error("the server-side HTTP server named no port: " + listening);
    }
    return peer;
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::tcpServer(const SshdServer& sshd,
                                                          const std::vector<std::string>& mode) {
    std::unique_ptr<ServerSidePeer> peer(new ServerSidePeer());
    peer->folder_ = std::make_unique<TemporaryDirectory>("wendar-tcp-");
    // Mode 0644 lets the account read the script.
    writeFile(peer->folder_->file("server.py"), tcpServerScript, 0644);
    // The port is chosen before the script starts and passed as its first argument. The script
    // binds it with SO_REUSEADDR.
    peer->port_ = freeLoopbackPort();
    std::vector<std::string> arguments = {"/usr/bin/python3", peer->folder_->file("server.py"),
                                          std::to_string(peer->port_)};
    arguments.insert(arguments.end(), mode.begin(), mode.end());
    peer->startScript(sshd, arguments);
    return peer;
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::startUnixEcho(const SshdServer& sshd, const std::string& mode,
                                                              const std::vector<std::string>& modeArguments) {
    std::unique_ptr<ServerSidePeer> peer(new ServerSidePeer());
    peer->folder_ = std::make_unique<TemporaryDirectory>("wendar-agent-");
    writeFile(peer->folder_->file("echo.py"), unixEchoScript, 0644);
    // The socket lives in the folder the account owns, where the script has write access.
    peer->socketPath_ = peer->folder_->file("agent.sock");
    std::vector<std::string> arguments = {"/usr/bin/python3", peer->folder_->file("echo.py"),
                                          peer->socketPath_};
    // An empty mode is left out, so the script's optional mode argument stays unset.
    if (!mode.empty()) {
        arguments.push_back(mode);
    }
    arguments.insert(arguments.end(), modeArguments.begin(), modeArguments.end());
    peer->startScript(sshd, arguments);
    return peer;
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::unixEchoServer(const SshdServer& sshd, bool silent) {
    return startUnixEcho(sshd, silent ? "silent" : "");
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::taggedUnixEchoServer(const SshdServer& sshd) {
    return startUnixEcho(sshd, "tagged");
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::unixSinkServer(const SshdServer& sshd) {
    return startUnixEcho(sshd, "sink");
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::unixPackageServer(const SshdServer& sshd,
                                                                  uint64_t packageBytes) {
    return startUnixEcho(sshd, "package", {std::to_string(packageBytes)});
}

std::unique_ptr<ServerSidePeer> ServerSidePeer::unixInTurnServer(const SshdServer& sshd) {
    // The release file is passed as a bare name. The script runs with the folder as its working
    // directory, so the name resolves to the same file as releasedPath_.
    std::unique_ptr<ServerSidePeer> peer = startUnixEcho(sshd, "in-turn", {"second-answer-released"});
    peer->releasedPath_ = peer->folder_->file("second-answer-released");
    return peer;
}

void ServerSidePeer::releaseSecondAnswer() {
    // Creating the file, even empty, is the whole signal: the script only checks that it exists.
    writeFile(releasedPath_, "", 0644);
}

std::optional<size_t> ServerSidePeer::unreadBytes() const {
    // The peer's sockets by inode ("socket:[<inode>]"), then their lines in
    // `ss -x state established`: "u_str <unread> <unsent> <path> <inode> <peer> <peer inode>",
    // counted from the end since a path may hold spaces; the server connects
    // from an unbound socket ("*").
    std::set<std::string> inodes;
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(process_->pid()) + "/fd";
    // Errors are collected in error rather than thrown, so a process that has just exited yields
    // no inodes instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0 && target.back() == ']') {
            // A link such as "socket:[12345]" has 14 characters. substr(8, 14 - 9) drops the
            // 8-character prefix and the closing bracket, leaving "12345".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    std::optional<size_t> unread;
    // -H drops the header line, -x limits output to unix sockets, and -n keeps names unresolved.
    // Listening sockets are not established, so they never appear.
    std::istringstream lines(ChildProcess::checkedOutput({"ss", "-Hxn", "state", "established"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
        // Of a line's fields, the one before the peer "*" is the local inode, and fields[1] is the
        // receive queue.
        if (fields.size() >= 6 && fields[fields.size() - 2] == "*" && inodes.count(fields[fields.size() - 3])) {
            // Sums across every matching connection. unread stays empty when none matched, which
            // tells "accepted nothing" apart from "nothing unread".
            unread = unread.value_or(0) + std::stoul(fields[1]);
        }
    }
    return unread;
}

// Keeps the account's processes whose command name starts with "sshd".
std::vector<ProcessIdentity> ServerAnswersHeld::sessionsOf(const SshdServer& sshd) {
    std::vector<ProcessIdentity> sessions;
    for (const ProcessIdentity& process : ProcessList::ownedBy(accountOf(sshd).uid)) {
        std::ifstream commFile("/proc/" + std::to_string(process.pid) + "/comm");
        std::string name;
        std::getline(commFile, name);
        if (name.rfind("sshd", 0) == 0) {
            sessions.push_back(process);
        }
    }
    return sessions;
}

// Polls every 10 ms for up to 30 s and stops after the first pass that stopped at least one new
// process.
ServerAnswersHeld::ServerAnswersHeld(const SshdServer& sshd, const std::vector<ProcessIdentity>& earlier) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stopped_.empty() && std::chrono::steady_clock::now() < deadline) {
        for (const ProcessIdentity& session : sessionsOf(sshd)) {
            // A process that is gone before the signal fails kill and is not recorded, so it is
            // never continued or killed later.
            if (std::find(earlier.begin(), earlier.end(), session) == earlier.end() &&
                ::kill(session.pid, SIGSTOP) == 0) {
                stopped_.push_back(session);
            }
        }
        if (stopped_.empty()) {
            std::this_thread::sleep_for(10ms);
        }
    }
    if (stopped_.empty()) {
        throw std::runtime_error("the client's sshd session process did not appear");
    }
}

ServerAnswersHeld::~ServerAnswersHeld() {
    release();
}

// Clearing the list makes a second release, and the destructor after it, do nothing.
void ServerAnswersHeld::release() {
    for (const ProcessIdentity& session : stopped_) {
        ::kill(session.pid, SIGCONT);
    }
    stopped_.clear();
}

// Clearing the list keeps the destructor from sending SIGCONT to processes that were just killed.
void ServerAnswersHeld::dropConnection() {
    ProcessList::kill(stopped_);
    stopped_.clear();
}

int connectToLoopback(int port) {
    // SOCK_CLOEXEC keeps processes started later from inheriting the connection. The caller owns
    // the returned descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close, which may overwrite it.
        int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(error));
    }
    return fd;
}

void sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test. Partial sends continue from the offset that was reached.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        sent += static_cast<size_t>(n);
    }
}

// Blocks until the peer ends its side in an orderly way. An interrupted recv is retried, and any
// other error throws.
std::string receiveUntilEnd(int fd) {
    std::string data;
    char buffer[65536];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        }
        if (n == 0) {
            return data;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

std::string digestLine(const std::string& data) {
    ChildProcess::Options options;
    // sha256sum prints "<hex>  -" for its standard input. Keeping the text up to the first space
    // gives the hex, so 3 input bytes yield "3 <hex>", the same form as the scripts' "%d %s".
    std::string out = ChildProcess::checkedOutput({"sha256sum"}, options, data);
    return std::to_string(data.size()) + " " + out.substr(0, out.find(' '));
}

std::string patternBytes(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // This is the same pattern the source mode sends: byte 251 is 0 again and byte 300 is 49,
        // so a received stream can be compared with patternBytes of its length.
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

} // namespace wendar::test
