// The two local socket listeners with real sockets: the listening sockets come
// from the processes service on a private bus (HOME points at a temporary
// folder), clients are plain unix-socket connections, and the delegate and
// handler record what reaches the application.

#include "app/shell/ExternalContentListener.h"
#include "app/shell/RepositoryUpdateSocketServer.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/values/UUID.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// Opens a unix stream socket to path. If the connect fails it records a non-fatal failure and
// still returns the descriptor, so the test goes on and its later checks report what follows.
int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds. The zero-initialised address keeps the
    // final byte as the terminator, which is why the fixture keeps the folder name short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
    }
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    // An ASSERT inside a void helper returns only from this helper, not from the calling test.
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True while the peer has neither closed nor been closed (nothing is read).
bool stillOpen(int fd) {
    // A zero timeout makes poll only look. No readable event means the peer has neither sent nor
    // closed. A readable socket is then peeked: a byte waiting means still open, while zero (end
    // of stream) or an error means closed.
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) {
        return true;
    }
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Time limits for the listeners: a long one where a test shows that a silent
// peer holds nothing up, a short one where it waits for a peer to be dropped.
constexpr auto longerThanAnyTest = 600s;
constexpr auto shortLimit = 1s;

// Reads until a line feed, the end of the stream or the wait runs out; the main
// queue keeps running meanwhile so the delegate can answer.
struct ReadResult {
    std::string line;
    bool sawLineFeed = false;
    bool sawEnd = false;
};
// Reads one byte per recv so it never consumes anything past the line feed. A second call on the
// same descriptor therefore sees what follows, for example the close after an error reply. The
// returned line excludes the line feed. If the wait runs out, both flags stay false.
ReadResult readLine(int fd, std::chrono::milliseconds wait = 10s) {
    ReadResult result;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The predicate is never true, so each pass spends the full 5 ms on the main queue before
        // polling the socket for up to 20 ms.
        DispatchQueue::runMainUntil([] { return false; }, 5ms);
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) {
            continue;
        }
        char c;
        ssize_t count = recv(fd, &c, 1, 0);
        // Zero is an orderly close and a negative count is an error such as a reset. Both count as
        // the end of the stream.
        if (count <= 0) {
            result.sawEnd = true;
            return result;
        }
        if (c == '\n') {
            result.sawLineFeed = true;
            return result;
        }
        result.line += c;
    }
    return result;
}

// Checks that the descriptors handed to the delegate are in blocking mode, whatever mode the
// listener used while reading requests.
bool isBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Gathers bytes with non-blocking receives, waiting up to 2 s for each chunk. It stops once at
// least 5 bytes have arrived, so "INFRA" or "PLUGIN" return at once. A shorter payload such as "B"
// costs one final 2-second wait.
std::string readAvailable(int fd) {
    std::string bytes;
    char buffer[256];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 2000) > 0) {
        ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(count));
        if (bytes.size() >= 5) {
            break;
        }
    }
    return bytes;
}

// Records the listener's calls; answers only when the test says so.
class RecordingDelegate : public ExternalContentListenerDelegate {
public:
    // One call of handleExternalContentRequest as received. The descriptor is only recorded here;
    // the destructor does not close it.
    struct Request {
        ExternalContentRequest request;
        std::string connectionId;
        int descriptor;
    };
    // One completed hand-off: the descriptor of the client's first connection and that of its
    // second, as passed by the listener.
    struct Connection {
        ExternalContentRequest request;
        std::string connectionId;
        int infrastructureSocketFD;
        int pluginSocketFD;
    };
    // Each vector grows in call order, so tests index them by the order in which requests or
    // hand-offs arrived.
    std::vector<Request> requests;
    std::vector<Connection> connections;
    std::vector<std::string> expired;

    void handleExternalContentRequest(const ExternalContentRequest& request, const std::string& connectionId,
                                      int descriptor) override {
        requests.push_back({request, connectionId, descriptor});
    }
    void handleExternalContentConnection(const ExternalContentRequest& request, const std::string& connectionId,
                                         int infrastructureSocketFD, int pluginSocketFD) override {
        connections.push_back({request, connectionId, infrastructureSocketFD, pluginSocketFD});
    }
    void externalContentConnectionExpired(const std::string& connectionId) override {
        expired.push_back(connectionId);
    }
    // Closes both descriptors of every recorded hand-off, since the test's reads of them end
    // before the delegate goes away.
    ~RecordingDelegate() override {
        for (auto& connection : connections) {
            close(connection.infrastructureSocketFD);
            close(connection.pluginSocketFD);
        }
    }
};

// Members are built in declaration order. The temporary home exists first, HOME points at it next,
// and only then does the private bus start, so the services on it see the temporary home.
// Destruction runs in reverse.
class LocalSocketListeners : public ::testing::Test {
protected:
    // A short name: the sockets' paths below it may not be longer than 107 bytes.
    TemporaryDirectory home{"wendar-ls-"};
    ScopedEnvironmentVariable homeVariable{"HOME", home.path()};
    PrivateSessionBus bus;
    // The folder below the temporary home in which the listeners' sockets are expected; tests
    // append the socket file names to it.
    std::string folder = home.file("Library/dev.zorvane.Wendar");

    // Builds a listener whose socket comes from the default source, with the given time limits. It
    // attaches the delegate, waits for start() to finish, and returns the listener. The caller's
    // pointer keeps the listener in use for the rest of the test.
    std::shared_ptr<ExternalContentListener> startExternalContentListener(
        const std::shared_ptr<RecordingDelegate>& delegate,
        std::chrono::milliseconds receiveTimeout = ExternalContentListener::defaultReceiveTimeout,
        std::chrono::milliseconds secondConnectionTimeout = ExternalContentListener::defaultSecondConnectionTimeout) {
        auto listener = std::make_shared<ExternalContentListener>(ExternalContentListener::SocketSource{},
                                                                  receiveTimeout, secondConnectionTimeout);
        listener->setDelegate(delegate);
        blockOn(listener->start());
        EXPECT_TRUE(listener->isListening());
        return listener;
    }
};

} // namespace

// The first connection sends its request and more bytes in one write. The hand-off must pass those
// extra bytes, and those sent after the second connection's request, on to the delegate's
// descriptors.
TEST_F(LocalSocketListeners, ExternalContentHandOffKeepsTheBytesAfterEachRequest) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto listener = startExternalContentListener(delegate);
    const std::string path = folder + "/external_content.sock";

    int first = connectTo(path);
    // The framework's own bytes may follow the request in the same write.
    sendAll(first, R"({"hostname":"BuildBox","url":"http://localhost:8080/a","localBundlePath":null})"
                   "\nINFRA");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 1; }, 10s));
    const auto& request = delegate->requests[0];
    EXPECT_EQ(request.request, (ExternalContentRequest{"BuildBox", "http://localhost:8080/a", std::nullopt}));
    // 36 characters is the hyphenated UUID form: 32 hex digits and 4 hyphens. Parsing and
    // re-formatting must give back the same string, so the id is already in canonical form.
    EXPECT_EQ(request.connectionId.size(), 36u);
    EXPECT_EQ(request.connectionId, UUID::parse(request.connectionId)->uuidString()); // canonical upper case

    // With a port given, the reply carries networkProxyPort before connectionId, as the expected
    // line below shows.
    listener->sendInitialResponse(request.connectionId, 4242);
    ReadResult initial = readLine(first);
    ASSERT_TRUE(initial.sawLineFeed);
    EXPECT_EQ(initial.line,
              R"({"success":true,"networkProxyPort":4242,"connectionId":")" + request.connectionId + "\"}");

    // The second connection names the id from the first reply and is followed by its own bytes.
    // The listener answers success and then hands both descriptors to the delegate.
    int second = connectTo(path);
    sendAll(second, "{\"connectionId\":\"" + request.connectionId + "\"}\nPLUGIN");
    ReadResult secondReply = readLine(second);
    EXPECT_EQ(secondReply.line, R"({"success":true})");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->connections.size() == 1; }, 10s));
    const auto& connection = delegate->connections[0];
    EXPECT_EQ(connection.connectionId, request.connectionId);
    EXPECT_EQ(connection.request, request.request);
    EXPECT_TRUE(isBlocking(connection.infrastructureSocketFD));
    EXPECT_TRUE(isBlocking(connection.pluginSocketFD));
    EXPECT_EQ(readAvailable(connection.infrastructureSocketFD), "INFRA");
    EXPECT_EQ(readAvailable(connection.pluginSocketFD), "PLUGIN");
    // A completed hand-off leaves nothing pending in the listener.
    EXPECT_EQ(listener->pendingConnectionCount(), 0u);

    // The id is used up.
    int again = connectTo(path);
    // Reusing a spent id gets the unknown-id reply, and the connection is then closed.
    sendAll(again, "{\"connectionId\":\"" + request.connectionId + "\"}\n");
    ReadResult unknown = readLine(again);
    EXPECT_EQ(unknown.line, R"({"success":false,"errorMessage":"Unknown connection ID"})");
    EXPECT_TRUE(readLine(again).sawEnd);
    close(again);
    close(first);
    close(second);
}

// A host name from outside holding a line feed and escape codes is logged
// with them written out: it cannot forge a log line of its own or colour the
// terminal.
TEST_F(LocalSocketListeners, OutsideTextIsLoggedWithItsControlCharactersEscaped) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto listener = startExternalContentListener(delegate);
    const std::string path = folder + "/external_content.sock";

    // Stdout is captured for the listener's log lines until the capture is read back below.
    testing::internal::CaptureStdout();
    int request = connectTo(path);
    sendAll(request, R"({"hostname":"Box\nAppDelegate: forged\u001b[31m\u009b2J","url":"http://localhost:1/\r"})"
                     "\n");
    int unknown = connectTo(path);
    sendAll(unknown, R"({"connectionId":"x\nAppDelegate: forged too"})"
                     "\n");
    // Reading the refusal also runs the main queue, so the first request can reach the delegate
    // meanwhile.
    ReadResult refused = readLine(unknown);
    const bool arrived = DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 1; }, 10s);
    // The capture is read before the ASSERT, so a failed assertion cannot return early and leave
    // stdout captured.
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(refused.line, R"({"success":false,"errorMessage":"Unknown connection ID"})");
    EXPECT_NE(log.find("ExternalContentListener: Received connection for Box\\nAppDelegate: forged\\x1B[31m\\u{9B}2J"
                       " -> http://localhost:1/\\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ExternalContentListener: Unknown connectionId: x\\nAppDelegate: forged too\n"), std::string::npos)
        << log;
    // No raw line feed may precede the forged text, and no raw ESC byte may appear anywhere in the
    // log.
    EXPECT_EQ(log.find("\nAppDelegate: forged"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    close(request);
    close(unknown);
}

TEST_F(LocalSocketListeners, TwoRequestsForOnePageDoNotCross) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto listener = startExternalContentListener(delegate);
    const std::string path = folder + "/external_content.sock";
    // Both first connections send the identical line, so only the connection id can tell them
    // apart.
    const std::string line = R"({"hostname":"h","url":"http://localhost:1/same"})"
                             "\n";

    int firstA = connectTo(path);
    sendAll(firstA, line);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 1; }, 10s));
    int firstB = connectTo(path);
    sendAll(firstB, line);
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 2; }, 10s));
    std::string idA = delegate->requests[0].connectionId, idB = delegate->requests[1].connectionId;
    ASSERT_NE(idA, idB);
    // Different ports make each initial reply distinct. Each reply must carry its own id on its
    // own connection.
    listener->sendInitialResponse(idA, 1);
    listener->sendInitialResponse(idB, 2);
    EXPECT_NE(readLine(firstA).line.find(idA), std::string::npos);
    EXPECT_NE(readLine(firstB).line.find(idB), std::string::npos);

    // B's second connection comes first; it must complete B, with B's first connection.
    int secondB = connectTo(path);
    sendAll(secondB, "{\"connectionId\":\"" + idB + "\"}\n");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->connections.size() == 1; }, 10s));
    EXPECT_EQ(delegate->connections[0].connectionId, idB);
    // Bytes written on B's first connection after the hand-off must arrive on the infrastructure
    // descriptor of the only completed hand-off. This shows the listener paired B's two
    // connections by id, not by arrival order. A's first connection stays pending.
    sendAll(firstB, "B");
    EXPECT_EQ(readAvailable(delegate->connections[0].infrastructureSocketFD), "B");
    for (int fd : {firstA, firstB, secondB}) {
        close(fd);
    }
}

TEST_F(LocalSocketListeners, BadPeersCloseOnlyTheirOwnConnection) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // The 600 s receive limit keeps the silent peer open for the whole test, so its staying open
    // shows it blocked nothing.
    auto listener = startExternalContentListener(delegate, longerThanAnyTest);
    const std::string path = folder + "/external_content.sock";

    // A silent peer is accepted first; it must hold nothing up.
    int silent = connectTo(path);

    struct Case {
        const char* what;
        std::string bytes;
        // The empty line and the oversize input, which is longer than the maximum and has no line
        // feed, get no reply at all.
        std::string reply; // empty: closed without a reply
    } cases[] = {
        {"not JSON", "garbage\n", R"({"success":false,"errorMessage":"Invalid request format"})"},
        {"no url", R"({"hostname":"h"})"
                   "\n",
         R"({"success":false,"errorMessage":"Invalid request format"})"},
        {"a JSON string", "\"text\"\n", R"({"success":false,"errorMessage":"Invalid request format"})"},
        {"empty line", "\n", ""},
        {"oversize", std::string(ExternalContentListener::maximumRequestLength + 10, 'x'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connectTo(path);
        sendAll(fd, c.bytes);
        ReadResult reply = readLine(fd);
        EXPECT_EQ(reply.line, c.reply);
        // After an error reply the listener must still close the connection. Without a reply, the
        // first read must already see the end.
        if (!c.reply.empty()) {
            EXPECT_TRUE(readLine(fd).sawEnd);
        } else {
            EXPECT_TRUE(reply.sawEnd);
        }
        close(fd);
    }
    // All of that was served while the silent peer still waited.
    EXPECT_TRUE(stillOpen(silent));

    // A request for a connection id that is a second connection whatever else it holds.
    int mixed = connectTo(path);
    // The presence of connectionId decides that this is a second connection, even though hostname
    // and url are present too.
    sendAll(mixed, R"({"connectionId":"x","hostname":"h","url":"u"})"
                   "\n");
    EXPECT_EQ(readLine(mixed).line, R"({"success":false,"errorMessage":"Unknown connection ID"})");
    close(mixed);

    // Nothing reached the delegate, and the listener still serves.
    EXPECT_TRUE(stillOpen(silent));
    close(silent);
    // The refused inputs and the mixed request reached the delegate not at all. The well-formed
    // request afterwards proves the listener still accepts.
    EXPECT_TRUE(delegate->requests.empty());
    int good = connectTo(path);
    sendAll(good, R"({"hostname":"h","url":"u"})"
                  "\n");
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 1; }, 10s));
    close(good);

    // A silent peer is closed after the receive time limit, and nothing reaches the delegate.
    listener->stop();
    // A new listener with a 1 s receive limit and the same delegate replaces the stopped one on
    // the same path. The 30 s read allows ample time for it to drop the quiet peer.
    auto quick = startExternalContentListener(delegate, shortLimit);
    int quiet = connectTo(path);
    EXPECT_TRUE(readLine(quiet, 30s).sawEnd);
    close(quiet);
    // The dropped peer added no request; the one request is the well-formed one from above.
    EXPECT_EQ(delegate->requests.size(), 1u);
}

TEST_F(LocalSocketListeners, UnansweredAndUnfinishedHandOffs) {
    const std::string path = folder + "/external_content.sock";
    {
        // No delegate: the application is not ready.
        auto listener = std::make_shared<ExternalContentListener>();
        // With no delegate set, a valid request is refused and nothing is left pending. The
        // block's end releases this test's pointer before the next listener starts on the same
        // path.
        blockOn(listener->start());
        int fd = connectTo(path);
        sendAll(fd, R"({"hostname":"h","url":"u"})"
                    "\n");
        EXPECT_EQ(readLine(fd).line, R"({"success":false,"errorMessage":"Browser not ready"})");
        close(fd);
        EXPECT_EQ(listener->pendingConnectionCount(), 0u);
    }
    auto delegate = std::make_shared<RecordingDelegate>();
    // A 1 s second-connection limit lets the unfinished hand-off expire quickly.
    auto listener =
        startExternalContentListener(delegate, ExternalContentListener::defaultReceiveTimeout, shortLimit);
    // A failed hand-off answers with its message and closes.
    int failing = connectTo(path);
    sendAll(failing, R"({"hostname":"nobody","url":"u"})"
                     "\n");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 1; }, 10s));
    // failRequest sends the given message as the error reply; the connection is then closed.
    listener->failRequest(delegate->requests[0].connectionId, "No saved server matching 'nobody'");
    EXPECT_EQ(readLine(failing).line, R"({"success":false,"errorMessage":"No saved server matching 'nobody'"})");
    EXPECT_TRUE(readLine(failing).sawEnd);
    close(failing);

    // A client that never opens its second connection loses its first one.
    int waiting = connectTo(path);
    sendAll(waiting, R"({"hostname":"h","url":"u"})"
                     "\n");
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->requests.size() == 2; }, 10s));
    // Without a port, the reply omits networkProxyPort and carries only success and connectionId.
    listener->sendInitialResponse(delegate->requests[1].connectionId, std::nullopt);
    EXPECT_EQ(readLine(waiting).line,
              R"({"success":true,"connectionId":")" + delegate->requests[1].connectionId + "\"}");
    // After the 1 s second-connection limit the first connection is closed and its pending entry
    // removed.
    EXPECT_TRUE(readLine(waiting, 30s).sawEnd);
    EXPECT_EQ(listener->pendingConnectionCount(), 0u);
    // The application learns of it, so that it forgets the prepared hand-off.
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return !delegate->expired.empty(); }, 5s));
    // Exactly one expiry is reported, for the unfinished request's id.
    EXPECT_EQ(delegate->expired, std::vector<std::string>{delegate->requests[1].connectionId});
    close(waiting);

    // stop() then start() replaces the socket.
    listener->stop();
    // After stop() the listener reports not listening. A fresh start() listens again on the same
    // path.
    EXPECT_FALSE(listener->isListening());
    blockOn(listener->start());
    EXPECT_TRUE(listener->isListening());
}

TEST(LocalSocketListenersOwnSocket, PeersOfAnotherUserAreRefused) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    // A socket that anyone may reach, so that the peer check alone decides.
    TemporaryDirectory folder("wendar-open-socket-");
    // The folder can be searched by everyone, and the socket file is made writable by everyone
    // after bind. File permissions therefore cannot keep the other user out.
    chmod(folder.path().c_str(), 0755);
    const std::string path = folder.file("external_content.sock");
    int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(listening, 8), 0);
    auto handle = ipc::FileHandle::adopt(listening);

    auto delegate = std::make_shared<RecordingDelegate>();
    // The socket source hands the listener the prepared socket in place of one from the service.
    auto listener = std::make_shared<ExternalContentListener>([handle]() -> Task<ipc::FileHandle> { co_return handle; });
    listener->setDelegate(delegate);
    blockOn(listener->start());

    // A child that becomes "nobody" and asks for content.
    pid_t child = fork();
    if (child == 0) {
        // The group is changed before the user, because once the user id is dropped the process
        // may no longer change its group. Exit codes 2, 3 and 4 tell apart a failed identity
        // change, a failed connect and an unexpected reply byte.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            _exit(3);
        }
        const char request[] = "{\"hostname\":\"h\",\"url\":\"u\"}\n";
        (void)!write(fd, request, sizeof request - 1);
        char c;
        _exit(read(fd, &c, 1) <= 0 ? 0 : 4); // closed (or reset) without a reply
    }
    int status = 0;
    // waitpid with WNOHANG is polled while the main queue runs, so the listener can serve the
    // child and the child can exit.
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 20s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The main queue runs 200 ms more, so that any delegate call already on its way would have
    // landed before the check.
    DispatchQueue::runMainUntil([] { return false; }, 200ms); // nothing may reach the delegate
    EXPECT_TRUE(delegate->requests.empty());
}

TEST_F(LocalSocketListeners, RepositoryUpdatesReachTheHandlerAfterTheStreamEnds) {
    auto server = std::make_shared<RepositoryUpdateSocketServer>(RepositoryUpdateSocketServer::SocketSource{},
                                                                 longerThanAnyTest);
    // The handler appends under the mutex. received() returns a copy taken under the same lock, so
    // the test never reads the vector while it is being changed.
    std::mutex mutex;
    std::vector<std::string> paths;
    server->setHandler([&](const RepositoryUpdateNotification& notification) {
        std::lock_guard lock(mutex);
        paths.push_back(notification.repositoryPath);
    });
    blockOn(server->start());
    ASSERT_TRUE(server->isListening());
    const std::string path = folder + "/repository_updates.sock";
    auto received = [&] {
        std::lock_guard lock(mutex);
        return paths;
    };

    // A silent client that keeps its connection open holds nothing up.
    int silent = connectTo(path);
    int fd = connectTo(path);
    // The extra "other" field is ignored, and the trailing line feed alone does not complete the
    // message.
    sendAll(fd, R"({"repositoryPath":"/srv/repo","other":1})"
                "\n");
    DispatchQueue::runMainUntil([] { return false; }, 300ms); // nothing may happen
    EXPECT_TRUE(received().empty()) << "acted on before the stream ended";
    // Shutting down only the writing side ends the stream for the server while the socket stays
    // open, and that end is what lets the handler run.
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return received().size() == 1; }, 10s));
    EXPECT_EQ(received(), std::vector<std::string>{"/srv/repo"});
    close(fd);

    // Each payload lacks a string repositoryPath or is not JSON at all. The server closes the
    // connection, and the handler is not called, as the later count of two shows.
    for (const char* bad : {R"({"path":"/x"})", "\"/x\"", "not json"}) {
        int badFD = connectTo(path);
        sendAll(badFD, bad);
        shutdown(badFD, SHUT_WR);
        EXPECT_TRUE(readLine(badFD).sawEnd);
        close(badFD);
    }
    int second = connectTo(path);
    // No line feed is sent; the end of the stream alone completes the message.
    sendAll(second, R"({"repositoryPath":"/srv/other"})");
    shutdown(second, SHUT_WR);
    EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return received().size() == 2; }, 10s));
    EXPECT_EQ(received().back(), "/srv/other");
    close(second);

    EXPECT_TRUE(stillOpen(silent));
    close(silent);

    // A silent client is dropped after the receive time limit.
    server->stop();
    // A new server with a 1 s receive limit replaces the stopped one on the same path, and its
    // handler appends to the same vector.
    auto quick = std::make_shared<RepositoryUpdateSocketServer>(RepositoryUpdateSocketServer::SocketSource{}, shortLimit);
    quick->setHandler([&](const RepositoryUpdateNotification& notification) {
        std::lock_guard lock(mutex);
        paths.push_back(notification.repositoryPath);
    });
    blockOn(quick->start());
    ASSERT_TRUE(quick->isListening());
    int quiet = connectTo(path);
    EXPECT_TRUE(readLine(quiet, 30s).sawEnd);
    close(quiet);
    // The dropped quiet client added no path; the two entries are still the earlier ones.
    EXPECT_EQ(received().size(), 2u);
}
