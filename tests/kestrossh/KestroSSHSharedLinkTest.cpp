// Channels of one SSH connection sharing a slow link: the program runs in a
// network namespace of its own (support/in-own-slow-loopback.sh) whose loopback
// carries the SSH connection at 1 Mbit/s each way and everything else at full
// speed. One forward uploads flat out into a server that reads everything, so
// the link is the bottleneck; another channel, a
// forward or the agent channel, is asked 8 bytes every 250 ms. Each question
// must come back soon, whichever channel was opened first: a browser tab's
// upload must not stop every other page, nor keep the agent from answering.
#include "platform/values/FileDescriptor.h"
#include "tests/kestrossh/KestroSSHSuite.h"
#include "tests/support/LoopbackUpload.h"
#include "tests/support/ScopedUserSSHFileText.h"
#include "tests/support/SlowLoopback.h"
#include "tests/support/WaitFor.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The agent a case stopped goes on when the case ends, however it ends.
struct ContinuedAtEnd {
    pid_t pid = 0;
    ~ContinuedAtEnd() {
        if (pid > 0) {
            ::kill(pid, SIGCONT);
        }
    }
};

// A file a case wrote, removed when the case ends, however it ends.
struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() {
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

// Seconds of each answered question; asking stops at the first that is not
// answered within the limit.
struct RoundTrips {
    std::vector<double> seconds;
    int lost = 0;

    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    double longest() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
    std::string text() const {
        char line[160];
        std::snprintf(line, sizeof line, "%zu answered, median %.2f s, longest %.2f s, %d lost", seconds.size(),
                      median(), longest(), lost);
        return line;
    }
};

// Asks count questions of 8 bytes, one every 250 ms (or as soon as the last
// one was answered, when that took longer), for a minute at most. exchange
// sends one and says whether the same 8 bytes came back within the limit.
using Exchange = std::function<bool(const std::string& question, std::chrono::milliseconds limit)>;
RoundTrips ask(int count, const Exchange& exchange) {
    constexpr auto answerLimit = 20s;
    const auto askUntil = Clock::now() + 60s;
    RoundTrips trips;
    for (int i = 0; i < count && Clock::now() < askUntil; ++i) {
        char question[9];
        std::snprintf(question, sizeof question, "ping%04d", i);
        const auto askedAt = Clock::now();
        if (!exchange(question, answerLimit)) {
            ++trips.lost;
            break;
        }
        trips.seconds.push_back(std::chrono::duration<double>(Clock::now() - askedAt).count());
        std::this_thread::sleep_until(askedAt + 250ms); // the pace of the questions, not a wait for them
    }
    return trips;
}

bool exchangeOnSocket(int fd, const std::string& question, std::chrono::milliseconds limit) {
    sendAll(fd, question);
    std::string answer;
    const auto deadline = Clock::now() + limit;
    while (answer.size() < question.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) != 1) {
            return false;
        }
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, question.size() - answer.size(), 0);
        if (n <= 0) {
            return false;
        }
        answer.append(buffer, size_t(n));
    }
    return answer == question;
}

bool exchangeWithAgent(KestroSSHTestClient& client, const std::string& question, std::chrono::milliseconds limit) {
    client.send(Client::KestroAgentData{bytesOf(question)});
    try {
        return textOf(client.receiveAgentBytes(question.size(), limit)) == question;
    } catch (const std::runtime_error&) {
        return false;
    }
}

struct AgentRow;
struct AgentOutcome;

class KestroSSHSharedLinkTest : public TrustedKestroSSHSuite {
protected:
    // The server's connections take megabytes in flight, as a far server's
    // do: behind a deep queue the client's congestion control fills it.
    static void SetUpTestSuite() {
        if (!slowLoopbackMissing()) {
            startSocketsWithReceiveBuffer(4 * 1024 * 1024);
        }
        TrustedKestroSSHSuite::SetUpTestSuite();
    }

    void SetUp() override {
        if (auto missing = slowLoopbackMissing()) {
            GTEST_SKIP() << "The slow link cannot be made: " << *missing;
        }
        try {
            link_ = std::make_unique<SlowLinkOnPort>(sshd().port());
        } catch (const std::runtime_error& error) {
            GTEST_SKIP() << "The slow link cannot be made: " << error.what();
        }
    }
    void TearDown() override { link_.reset(); }

    static int forward(KestroSSHTestClient& client, uint32_t id, int port) {
        client.send(Client::SetupPortForward{id, 0, "127.0.0.1", port});
        auto reply = client.receiveReply(id);
        if (auto* success = reply.getIf<Server::SetupPortForwardSuccess>()) {
            return success->assignedLocalPort;
        }
        throw std::runtime_error("the forward failed\n" + client.log());
    }

    // Starts the upload and waits until it fills the link: the connection to
    // the server holds more than a quarter second of the link's bytes.
    static std::unique_ptr<LoopbackUpload> startUpload(int port, std::optional<uint64_t> size = std::nullopt) {
        auto upload = std::make_unique<LoopbackUpload>(port, size);
        const bool filling =
            waitFor([] { return loopbackBytesQueuedTowards(sshd().port()) >= 32 * 1024; }, 60s);
        if (!filling) {
            throw std::runtime_error("the upload never filled the link (" + std::to_string(upload->sent()) +
                                     " bytes written)");
        }
        return upload;
    }

    // The agent's rows (below): one question, and how the application takes it.
    AgentOutcome runAgentRow(const AgentRow& row);
    void checkAgentRow(const AgentRow& row);

    std::unique_ptr<SlowLinkOnPort> link_;
};

TEST_F(KestroSSHSharedLinkTest, EveryChannelIsAnsweredSoonWhileAnotherUploads) {
    constexpr int questions = 12;
    const struct {
        const char* name;
        bool agent;
        bool askedOpensFirst;
    } rows[] = {
        {"a forward opened before the upload", false, true},
        {"a forward opened after the upload", false, false},
        {"the agent channel opened before the upload", true, true},
        {"the agent channel opened after the upload", true, false},
    };
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    auto echo = ServerSidePeer::tcpServer(sshd(), {"echo"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            auto agent = ServerSidePeer::unixEchoServer(sshd());
            KestroSSHTestClient client;
            logInWithKey(client, sshd());
            const int uploadPort = forward(client, 2, sink->port());
            const int echoPort = forward(client, 3, echo->port());

            FileDescriptor asked(-1);
            Exchange exchange;
            auto openAsked = [&] {
                if (row.agent) {
                    connectAgent(client, *agent, 4);
                    exchange = [&client](const std::string& question, std::chrono::milliseconds limit) {
                        return exchangeWithAgent(client, question, limit);
                    };
                } else {
                    asked = FileDescriptor(connectToLoopback(echoPort));
                    exchange = [&asked](const std::string& question, std::chrono::milliseconds limit) {
                        return exchangeOnSocket(asked.get(), question, limit);
                    };
                }
                // Its channel is open once a first question came back.
                return exchange("openness", 60s);
            };
            std::unique_ptr<LoopbackUpload> upload;
            bool opened = false;
            if (row.askedOpensFirst) {
                opened = openAsked();
                upload = startUpload(uploadPort);
            } else {
                upload = startUpload(uploadPort);
                opened = openAsked();
            }
            // The rows after a failing one still tell how their channels fare.
            EXPECT_TRUE(opened) << "its channel never answered\n" << client.log();
            if (!opened) {
                continue;
            }
            const RoundTrips trips = ask(questions, exchange);
            upload.reset();
            std::printf("[ %s ] %s\n", row.name, trips.text().c_str());
            // Behind the upload's packets in the link's queue a question takes
            // about half a second; behind a whole send buffer of the upload it
            // takes five seconds and more, or never gets through while the upload
            // lasts.
            EXPECT_EQ(trips.lost, 0) << trips.text();
            EXPECT_EQ(trips.seconds.size(), size_t(questions)) << trips.text();
            EXPECT_LE(trips.median(), 2.5) << trips.text();
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

} // namespace

namespace {

// The application counts its wait for the agent's answer from when its
// question left for KestroSSH, and anew from each agent-data message: an empty
// one says that the agent took in more of what it was sent (the server opened
// the window again), so a live agent behind a slow upload is not taken for
// stopped. Bytes that only leave for the server's window and buffers say
// nothing of the agent: once it stops reading, the reports stop within the
// few seconds its socket takes to fill, and the application's check of 5 s
// after the last message finds it stopped soon, not after the whole window.
TEST_F(KestroSSHSharedLinkTest, TakingInIsReportedOnlyWhileTheAgentReads) {
    enum class Agent { echoing, stoppedInTheMiddle, neverReading };
    const struct {
        const char* name;
        Agent agent;
        size_t bytes;
    } rows[] = {
        {"an agent that reads all along", Agent::echoing, 1024 * 1024},
        {"an agent stopped in the middle", Agent::stoppedInTheMiddle, 1536 * 1024},
        {"an agent that never reads", Agent::neverReading, 1024 * 1024},
    };
    // The application's check, and the few seconds it may take the server to
    // fill the agent's socket and hand on the last bytes over the link.
    constexpr double applicationCheck = 5.0;
    constexpr double socketFills = 6.0;
    constexpr auto stopAfter = 4s;
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            auto agent = row.agent == Agent::echoing        ? ServerSidePeer::unixEchoServer(sshd())
                         : row.agent == Agent::neverReading ? ServerSidePeer::unixEchoServer(sshd(), true)
                                                            : ServerSidePeer::unixSinkServer(sshd());
            KestroSSHTestClient client;
            logInWithKey(client, sshd());
            const int uploadPort = forward(client, 2, sink->port());
            connectAgent(client, *agent, 4);
            auto upload = startUpload(uploadPort);

            const auto sentAt = Clock::now();
            for (size_t sent = 0; sent < row.bytes; sent += 64 * 1024) {
                client.send(Client::KestroAgentData{std::vector<uint8_t>(64 * 1024, 'a')});
            }
            std::optional<Clock::time_point> stoppedAt;
            ContinuedAtEnd continued;
            // Moments of the reports, in seconds after the bytes were sent.
            std::vector<double> reports;
            size_t echoed = 0;
            const auto observeUntil = [&] {
                if (row.agent == Agent::echoing) {
                    return sentAt + 120s;
                }
                return (stoppedAt ? *stoppedAt : sentAt) + 15s;
            };
            while (Clock::now() < observeUntil() && (row.agent != Agent::echoing || echoed < row.bytes)) {
                if (row.agent == Agent::stoppedInTheMiddle && !stoppedAt &&
                    Clock::now() - sentAt >= stopAfter) {
                    if (::kill(agent->process().pid(), SIGSTOP) != 0) {
                        throw std::runtime_error("the agent could not be stopped");
                    }
                    continued.pid = agent->process().pid();
                    stoppedAt = Clock::now();
                }
                try {
                    const auto data = client.receiveCase<Server::KestroAgentData>(100ms).data;
                    if (data.empty()) {
                        reports.push_back(secondsSince(sentAt));
                    }
                    echoed += data.size();
                } catch (const std::runtime_error&) {
                    // nothing within the period
                }
            }
            const double stop = stoppedAt ? std::chrono::duration<double>(*stoppedAt - sentAt).count() : 0;
            const double end = row.agent == Agent::echoing ? secondsSince(sentAt) : stop;
            double longestSilence = 0;
            double last = 0;
            for (double report : reports) {
                if (report <= end || row.agent == Agent::echoing) {
                    longestSilence = std::max(longestSilence, report - last);
                }
                last = report;
            }
            const double lastAfter = reports.empty() ? 0 : reports.back() - stop;
            std::printf(
                "[ %s ] %zu reports, the last %.1f s after %s; longest silence while it read %.2f s\n",
                row.name, reports.size(), lastAfter,
                row.agent == Agent::stoppedInTheMiddle ? "the stop" : "the bytes were sent", longestSilence);
            if (row.agent == Agent::echoing) {
                EXPECT_EQ(echoed, row.bytes);
                longestSilence = std::max(longestSilence, end - last);
                // Each report comes far within the application's check.
                EXPECT_LE(longestSilence, 4.0) << reports.size() << " reports";
                // What was on its way as the last byte came back, and what
                // the server's last grants bring: they end within the few
                // seconds the stopped rows allow too, however late a loaded
                // machine runs the loop (a settling of a fixed second was
                // decided by the scheduler).
                const auto settledBy = Clock::now() + std::chrono::duration<double>(socketFills);
                while (Clock::now() < settledBy && !client.staysQuiet(2s)) {
                    client.receive();
                }
                EXPECT_TRUE(client.staysQuiet(2s)) << "a report after the agent had taken in everything";
            } else {
                if (row.agent == Agent::stoppedInTheMiddle) {
                    EXPECT_LE(longestSilence, 4.0) << "while the agent still read";
                }
                // The application takes the agent for stopped within its check
                // and what the socket takes to fill.
                EXPECT_LE(lastAfter, socketFills)
                    << reports.size() << " reports, the application finds the "
                    << "agent stopped " << lastAfter + applicationCheck << " s after";
            }
        } catch (const std::runtime_error& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

} // namespace

namespace {

// The application's patience (BrowserSession's wait for an answer of the
// agent): it takes the agent for stopped once no agent-data message came for
// this long while an answer is due, counted anew from each question.
constexpr auto applicationCheck = 5s;

enum class Link {
    loopback,      // at the loopback's full speed
    routerQueue,   // 1 Mbit/s, a router's queue of 40 packets, the machine's congestion control
    routerCubic,   // the same with CUBIC, which fills what queue there is
    modemCubic,    // 1 Mbit/s, a modem's queue of 512 KB, CUBIC: seconds of delay behind an upload
    slowModemCubic, // the same at 64 kbit/s (a phone's uplink once its data is used up)
    farModemCubic, // 1 Mbit/s, a queue of 1 MB in a modem of its own, CUBIC: eight seconds each way's bytes wait
    nearModemCubic, // the same with a queue of 384 KB: three seconds
    jumpHostUplink, // 5 Mbit/s, a queue of 1 MB in a modem of its own, CUBIC, through a relay (a ProxyCommand)
    slowerJumpHostUplink, // the same at 3 Mbit/s
    // 1 Mbit/s, a queue in a modem of its own deeper than the connection's window (16 MB), CUBIC: nothing is
    // lost, and each byte waits as long as the window's bytes take to cross
    deepModemCubic,
};
enum class Stop { never, afterFourSeconds, beforeTheQuestion, theLinkBeforeTheQuestion };

// A question and what comes beside it, as the application sends them.
struct AgentRow {
    const char* name;
    Link link;
    int uploads;
    size_t package;      // taken in without a word before the question
    Stop stop;
    bool commands;       // a small command (the question again, for a Refresh) every 3 s
    double foundStoppedWithin; // seconds after the stop (for a stopped link: the cut)
    bool refresh = false; // a status for each of three backends and the version, not the version alone
    std::chrono::milliseconds framesApart{0}; // between a Refresh's frames: 0 sends it in one write
    int askings = 1;      // the question asked this many times, askEvery apart
    std::chrono::milliseconds chatEvery{0}; // after the question a small frame this often: 0 sends none
    std::chrono::seconds uploadsFirst{0}; // the uploads fill the link this long before the question
    bool download = false; // the server sends all the while: a forward read as fast as its bytes come
    std::chrono::milliseconds dripEvery{0}; // else 64 bytes from the server this often through a forward
    std::chrono::seconds serverFirst{0}; // the download or the drip runs this long before the question
    size_t packageFrames = 512 * 1024; // the package is handed over in frames of this size
    int othersUploads = 0; // uploads through another connection to the server, which fill the link's queue
    std::chrono::milliseconds askEvery{6000}; // between the askings
    // The agent answers the second question only once the application has the first answer: just after the
    // server sent the first
    bool answersInTurn = false;
};

// KestroSSH reaches the server through a ProxyCommand (as `ssh -W` of a jump
// host): a relay of the test's own between its pipe and a TCP connection over
// the slow link, whose socket holds what KestroSSH wrote until the link takes it.
const char* const relayScript = R"(import os, socket, sys, threading
link = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
def up():
    while True:
        data = os.read(0, 65536)
        if not data:
            link.shutdown(socket.SHUT_WR)
            return
        link.sendall(data)
threading.Thread(target=up, daemon=True).start()
while True:
    data = memoryview(link.recv(65536))
    if not data:
        break
    while data:
        data = data[os.write(1, data):]
)";

// Reads through a forward as fast as the bytes come, from a thread of its own,
// until it goes.
class LoopbackDownload {
public:
    explicit LoopbackDownload(int port) : fd_(connectToLoopback(port)) {
        thread_ = std::thread([this] {
            std::vector<char> buffer(64 * 1024);
            while (!stop_) {
                pollfd readable{fd_.get(), POLLIN, 0};
                if (::poll(&readable, 1, 100) == 1 && ::recv(fd_.get(), buffer.data(), buffer.size(), 0) <= 0) {
                    return;
                }
            }
        });
    }
    ~LoopbackDownload() {
        stop_ = true;
        thread_.join();
    }
    LoopbackDownload(const LoopbackDownload&) = delete;
    LoopbackDownload& operator=(const LoopbackDownload&) = delete;

private:
    FileDescriptor fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

SlowLinkShape shapeOf(Link link) {
    SlowLinkShape shape;
    if (link != Link::loopback && link != Link::routerQueue) {
        shape.congestionControl = "cubic";
    }
    if (link == Link::modemCubic || link == Link::slowModemCubic) {
        shape.queueBytes = 512 * 1024;
    }
    if (link == Link::slowModemCubic) {
        shape.rate = "64kbit";
    }
    if (link == Link::farModemCubic || link == Link::nearModemCubic) {
        shape.queueBytes = link == Link::farModemCubic ? 1024 * 1024 : 384 * 1024;
        shape.queueOutsideTheSender = true;
    }
    if (link == Link::jumpHostUplink || link == Link::slowerJumpHostUplink) {
        shape.queueBytes = 1024 * 1024;
        shape.queueOutsideTheSender = true;
        shape.rate = link == Link::jumpHostUplink ? "5mbit" : "3mbit";
    }
    if (link == Link::deepModemCubic) {
        shape.queueBytes = 16 * 1024 * 1024;
        shape.queueOutsideTheSender = true;
    }
    return shape;
}

// How long a stopped agent's question may wait on its way to the server. On
// the loopback the kernel holds back a connection's packets while a few of
// them wait in the queue of its own machine (TCP small queues), but not while
// the connection starts: then its round trip still looks short, and its first
// bursts may fill the link's whole queue. Behind a modem's 512 KB that is 4 s
// at 1 Mbit/s and 64 s at 64 kbit/s, and KestroSSH's unsent bytes come on top;
// a packet lost at the end of the full queue waits for it twice.
double secondsInTheQueue(Link link) {
    switch (link) {
    case Link::loopback:
        return 0;
    case Link::modemCubic:
        return 6;
    case Link::slowModemCubic:
        return 75;
    case Link::farModemCubic:
        return 10;
    case Link::nearModemCubic:
        return 4;
    case Link::jumpHostUplink:
        // The relay's socket grows to hold what the uploads' windows let
        // KestroSSH send (two of 2 MB), 6.7 s at 5 Mbit/s.
        return 7;
    case Link::slowerJumpHostUplink:
        return 12;
    case Link::deepModemCubic:
        return 20; // the window's 2.5 MB
    default:
        return 2;
    }
}

// An agent stopped beside eight uploads at 1 Mbit/s is found stopped once the
// server has filled its socket (some 14 s at a ninth of the link), four of the
// server's packets more reached it, and the application's check went by: 19 s
// after the stop. Eight packets would take 10 s more.
constexpr double stoppedBesideEightFoundWithin = 24;

// What each agent row gave: seconds after the first question.
struct AgentOutcome {
    std::optional<double> takenForStopped;
    double stop = 0;
    std::optional<double> questionReached; // the stopped agent's socket (for an agent stopped before it)
    double longestSilence = 0; // while an answer was due
    int stirredBeforeTheStop = 0;
};

// A package that KestroSSH takes in at once, and the application's question
// behind it, while five or eight forwards upload beside the agent at 1 Mbit/s:
// the agent gets a sixth or a ninth of the link, and the server opens its
// window again only every 5 to 8 s. A live agent is never taken for stopped
// and answers once the package crossed, also one whose package is too small
// for the server to open the window at all but takes longer than the
// application's check to cross; one stopped with SIGSTOP is taken for stopped
// within 24 s of the stop, and not before it stopped. The live agent's uploads
// end after half a minute, and the rest of its package then crosses at the
// loopback's full speed: at 1 Mbit/s it would take minutes.
//
// The application also sends small commands now and then (a status for every
// backend each time the start page shows, or the user clicks Refresh): the
// server takes each whole into its socket to a stopped agent, which tells
// nothing of the agent, so a stopped agent asked a command every 3 s is still
// taken for stopped soon after the question, on loopback as beside uploads.
// A package handed over in parts and the question behind it are one question:
// beside sixteen uploads a package under the server's step takes longer than
// the application's check to cross, and only its parts' arrivals at the server
// tell of it. Each row about the link runs with the machine's congestion
// control and with CUBIC, which keeps the link's queue full. The server's
// connection takes megabytes in flight, as a far server's does, so the
// package's first bytes wait seconds behind the uploads' before they reach it.
TEST_F(KestroSSHSharedLinkTest, AnAgentBesideManyUploadsIsTakenForStoppedOnlyOnceItStops) {
    // The server opens the window again once more than three of its 32 KiB
    // packets are unanswered: a smaller package never makes it.
    constexpr size_t underTheServersStep = 90 * 1024;
    constexpr size_t large = 6 * 1024 * 1024;
    for (Link link : {Link::routerQueue, Link::routerCubic}) {
        AgentRow inParts = {
            "a live agent beside sixteen uploads, its package under the server's step in parts of 8 KiB",
            link, 16, underTheServersStep, Stop::never, false, 0};
        inParts.packageFrames = 8 * 1024;
        const AgentRow rows[] = {
            {"a live agent beside five uploads", link, 5, large, Stop::never, false, 0},
            {"a live agent beside eight uploads", link, 8, large, Stop::never, false, 0},
            {"a live agent beside eight uploads, its package under the server's step", link, 8,
             underTheServersStep, Stop::never, false, 0},
            inParts,
            {"an agent stopped beside eight uploads", link, 8, large, Stop::afterFourSeconds, false,
             stoppedBesideEightFoundWithin},
            {"a stopped agent asked a command every 3 s beside five uploads", link, 5, 0, Stop::beforeTheQuestion,
             true, 10},
        };
        for (const AgentRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (link == Link::routerCubic ? ", CUBIC" : ""));
            checkAgentRow(row);
        }
    }
    const AgentRow loopback = {
        "a stopped agent asked a command every 3 s on loopback", Link::loopback, 0, 0, Stop::beforeTheQuestion,
        true, 10};
    SCOPED_TRACE(loopback.name);
    checkAgentRow(loopback);
}

// A download through a forward beside the agent: at 1 Mbit/s the server's
// socket holds seconds of its bytes, and the agent's answer, written behind
// them, waits there as long. A live agent is never taken for stopped; a
// stopped one is found once what the server wrote before its question came.
TEST_F(KestroSSHSharedLinkTest, BesideADownloadAnAnswerIsAwaitedWhileTheServerStillSendsWhatItWroteBefore) {
    AgentRow live = {"a Refresh every 6 s to a live agent beside a download", Link::routerQueue, 0, 0, Stop::never,
                     false, 0, true, 0ms, 2};
    live.download = true;
    AgentRow stopped = {"a stopped agent asked a command every 3 s beside a download", Link::routerQueue, 0, 0,
                        Stop::beforeTheQuestion, true, 10};
    stopped.download = true;
    for (const AgentRow& row : {live, stopped}) {
        SCOPED_TRACE(row.name);
        checkAgentRow(row);
    }
}

// Behind a modem's queue (512 KB, which CUBIC keeps full while forwards
// upload) every byte waits seconds before it reaches the server: a live
// agent's answer comes later than the application's check after its question,
// and while the question is on its way nothing of the agent can be known.
// KestroSSH tells that the link moves meanwhile, so a live agent is never
// taken for stopped; once the question has reached the server, a stopped
// agent is found as on any link, and one whose link stopped moving (its modem
// hung) is found too. On the loopback the kernel lets a connection keep only a
// few packets in its own machine's queue (TCP small queues), so at 1 Mbit/s a
// question waits a fraction of a second there; the rows run at 64 kbit/s too,
// where the same few packets and KestroSSH's unsent bytes make seconds.
TEST_F(KestroSSHSharedLinkTest, BehindAModemsQueueOnlyAStoppedAgentOrLinkIsTakenForStopped) {
    for (Link link : {Link::modemCubic, Link::slowModemCubic}) {
        const AgentRow rows[] = {
            {"a Refresh every 6 s to a live agent beside two uploads", link, 2, 0, Stop::never, false, 0, true, 0ms,
             4},
            {"a stopped agent asked a command every 3 s beside two uploads", link, 2, 0, Stop::beforeTheQuestion,
             true, 10},
            {"an agent stopped beside eight uploads", link, 8, 6 * 1024 * 1024, Stop::afterFourSeconds, false,
             stoppedBesideEightFoundWithin},
        };
        for (const AgentRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (link == Link::slowModemCubic ? ", 64 kbit/s" : ", 1 Mbit/s"));
            checkAgentRow(row);
        }
    }
    {
        // Only at 1 Mbit/s: at a ninth of 64 kbit/s a package crosses at 1 KB/s,
        // and the server opens the window again every minute and a half;
        // KestroSSH tells of it as each of its writes reaches the server, which
        // is too seldom there.
        const AgentRow package = {"a 300 KiB package to a live agent beside eight uploads", Link::modemCubic, 8,
                                  300 * 1024, Stop::never, false, 0};
        SCOPED_TRACE(package.name);
        checkAgentRow(package);
    }
    {
        // Nothing tells then whether the agent still reads.
        const AgentRow hung = {"a live agent whose link hung as the question left", Link::modemCubic, 2, 0,
                               Stop::theLinkBeforeTheQuestion, false, 7};
        SCOPED_TRACE(hung.name);
        checkAgentRow(hung);
    }
}

// A modem's queue in a box of its own (as at home), 1 MB at 1 Mbit/s: the
// machine's kernel no longer holds back what has left it, so CUBIC fills the
// whole queue, and every byte toward the server, the acknowledgements of what
// the server sent included, waits eight seconds in it. The server sends a
// small answer only once what it sent before was acknowledged (Nagle's rule),
// so an agent's answer may wait at the server that long after the question
// reached it: a live agent is still never taken for stopped, and a stopped
// one is found once that wait went by.
TEST_F(KestroSSHSharedLinkTest, BehindAModemOfItsOwnALiveAgentIsNeverTakenForStopped) {
    const Link link = Link::farModemCubic;
    const AgentRow rows[] = {
        {"a Refresh every 6 s to a live agent beside two uploads", link, 2, 0, Stop::never, false, 0, true, 0ms, 4},
        {"a stopped agent asked a command every 3 s beside two uploads", link, 2, 0, Stop::beforeTheQuestion, true,
         10},
        {"a 300 KiB package to a live agent beside eight uploads", link, 8, 300 * 1024, Stop::never, false, 0},
    };
    for (const AgentRow& row : rows) {
        SCOPED_TRACE(row.name);
        checkAgentRow(row);
    }
    // Once the uploads filled the queue, the question and the acknowledgements
    // of what the server sent wait in it, and some are lost at its end: the
    // acknowledgement that tells a question is at the server may come seconds
    // late, and the server may hold an answer until a resent one reaches it.
    // Behind a loss the acknowledgement of a package's bytes stands still
    // while the bytes behind the lost one arrive.
    AgentRow full = {"a question to a live agent, the queue full", link, 2, 0, Stop::never, false, 0};
    full.uploadsFirst = 15s;
    AgentRow refreshes = {"a Refresh every 6 s, six times, to a live agent, the queue full", link, 2, 0, Stop::never,
                          false, 0, true, 0ms, 6};
    refreshes.uploadsFirst = 15s;
    AgentRow package = {"a 300 KiB package to a live agent beside eight uploads, the queue full", link, 8,
                        300 * 1024, Stop::never, false, 0};
    package.uploadsFirst = 15s;
    AgentRow stopped = {"a stopped agent asked a command every 3 s, the queue full", link, 2, 0,
                        Stop::beforeTheQuestion, true, 10};
    stopped.uploadsFirst = 15s;
    // Its frames make one question that never ends: its answer is awaited
    // once, not anew as each frame reaches the server.
    AgentRow chatty = {"a question, then a small frame every 100 ms, to a stopped agent, the queue full", link, 2,
                       0, Stop::beforeTheQuestion, false, 10};
    chatty.uploadsFirst = 15s;
    chatty.chatEvery = 100ms;
    // A queue deeper than the connection's window, where nothing is lost:
    // the server sends what it holds once our acknowledgement of what it sent
    // before crossed the queue (5 s and more). The agent answers at once, but
    // its first answer leaves the server only once the second question, asked
    // 300 ms after the first, has mostly reached it too; the second answer is
    // written just after the first left (a status that runs a command), and
    // waits at the server for another crossing: the first answer must not
    // count the second question as answered. (Behind a full queue the
    // acknowledgements that tell what reached the server stand still behind
    // losses, which keeps the first question's wait going as long.)
    AgentRow inTurn = {"two questions 300 ms apart, the second answered just after the first answer left, behind a "
                       "queue deeper than the window",
                       Link::deepModemCubic, 2, 0, Stop::never, false, 0};
    inTurn.uploadsFirst = 15s;
    inTurn.askings = 2;
    inTurn.askEvery = 300ms;
    inTurn.answersInTurn = true;
    for (const AgentRow& row : {full, refreshes, package, stopped, chatty, inTurn}) {
        SCOPED_TRACE(row.name);
        checkAgentRow(row);
    }
    // Another connection's uploads fill a queue of three seconds, and the
    // server sends this one nothing that an answer could wait behind: a live
    // agent's answer comes as soon as its question crossed, and a stopped
    // agent is found within the application's check of the question's
    // arrival, not after a request to the server crossed the queue too.
    AgentRow othersLive = {"a question to a live agent, another connection's uploads filling the queue",
                           Link::nearModemCubic, 0, 0, Stop::never, false, 0};
    AgentRow othersStopped = {"a question to a stopped agent, another connection's uploads filling the queue",
                              Link::nearModemCubic, 0, 0, Stop::beforeTheQuestion, false, 6};
    for (AgentRow* row : {&othersLive, &othersStopped}) {
        row->othersUploads = 2;
        row->uploadsFirst = 10s;
        SCOPED_TRACE(row->name);
        checkAgentRow(*row);
    }
}

// Behind a jump host (a ProxyCommand) KestroSSH writes into a pipe and cannot
// see how far the link has taken its bytes: on a 5 Mbit/s uplink the relay's
// socket holds seconds of two uploads' bytes ahead of a question, while the
// pipe took it at once. A live agent asked a Refresh every 6 s is still never
// taken for stopped; a stopped one is still found, once its question reached
// the server; so is one whose link hung as the question left (nothing comes
// from the server then).
TEST_F(KestroSSHSharedLinkTest, BehindAJumpHostOnASlowUplinkALiveAgentIsNeverTakenForStopped) {
    const Link link = Link::jumpHostUplink;
    AgentRow refreshes = {"a Refresh every 6 s, six times, to a live agent beside two uploads", link, 2, 0,
                          Stop::never, false, 0, true, 0ms, 6};
    AgentRow full = refreshes;
    full.name = "a Refresh every 6 s, six times, to a live agent beside two uploads, the relay's socket full";
    full.uploadsFirst = 15s;
    // Each question crosses slower than the next one comes: the answer to one
    // comes while the server's reply for the next is awaited.
    AgentRow often = full;
    often.name = "a Refresh every 3 s, ten times, to a live agent beside two uploads, the relay's socket full";
    often.askings = 10;
    often.askEvery = 3s;
    // At 3 Mbit/s each question waits longer than the next one takes to come.
    AgentRow slower = full;
    slower.name = "a Refresh every 6 s, six times, to a live agent beside two uploads, the relay's socket full, "
                  "3 Mbit/s";
    slower.link = Link::slowerJumpHostUplink;
    AgentRow stopped = {"a stopped agent asked a Refresh every 3 s beside two uploads, the relay's socket full",
                        link, 2, 0, Stop::beforeTheQuestion, true, 10, true};
    stopped.uploadsFirst = 15s;
    AgentRow hung = {"a live agent whose link hung as the question left, the relay's socket full", link, 2, 0,
                     Stop::theLinkBeforeTheQuestion, false, 7};
    hung.uploadsFirst = 15s;
    for (const AgentRow& row : {slower, refreshes, full, often, stopped, hung}) {
        SCOPED_TRACE(row.name);
        checkAgentRow(row);
    }
}

// A Refresh asks a status for every backend, then the version, one frame
// after another: the server acknowledges the first late (its delayed
// acknowledgement), so the next ones are sent while it seems on its way. They
// are one question, whose frames tell nothing of a stopped agent however far
// apart they go; a Refresh every 3 s to a stopped agent finds it stopped soon
// after the first. So does an application that never pauses: small frames
// that follow one another closer than questions lie apart, each acknowledged
// after the next left.
TEST_F(KestroSSHSharedLinkTest, AStoppedAgentIsFoundSoonHoweverFarApartARefreshsFramesGo) {
    for (const auto apart : {2ms, 10ms, 30ms}) {
        const AgentRow row = {"a Refresh every 3 s to a stopped agent on loopback", Link::loopback, 0, 0,
                              Stop::beforeTheQuestion, true, 6, true, apart};
        SCOPED_TRACE(std::string(row.name) + ", frames " + std::to_string(apart.count()) + " ms apart");
        checkAgentRow(row);
    }
    for (const auto every : {20ms, 100ms}) {
        AgentRow row = {"a question, then a small frame without pause, to a stopped agent on loopback",
                        Link::loopback, 0, 0, Stop::beforeTheQuestion, false, 6};
        row.chatEvery = every;
        SCOPED_TRACE(std::string(row.name) + ", every " + std::to_string(every.count()) + " ms");
        checkAgentRow(row);
    }
    // A server that sends small writes all the while (a terminal's output, a
    // status now and then) holds no answer behind them, however long it has
    // sent them: a stopped agent is found as soon.
    for (const auto first : {0s, 3s}) {
        AgentRow row = {"a question to a stopped agent on loopback beside 64 bytes from the server every 10 ms",
                        Link::loopback, 0, 0, Stop::beforeTheQuestion, false, 6};
        row.dripEvery = 10ms;
        row.serverFirst = first;
        SCOPED_TRACE(std::string(row.name) + ", begun " + std::to_string(first.count()) + " s before");
        checkAgentRow(row);
    }
    // The server sends all the while, so its last bytes came just now
    // whenever the question is seen at the server: its answer is awaited
    // once, not anew as each of the question's frames reaches the server.
    for (const auto every : {20ms, 50ms}) {
        AgentRow row = {"a question, then a small frame without pause, to a stopped agent on loopback beside a "
                        "download",
                        Link::loopback, 0, 0, Stop::beforeTheQuestion, false, 6};
        row.chatEvery = every;
        row.download = true;
        SCOPED_TRACE(std::string(row.name) + ", every " + std::to_string(every.count()) + " ms");
        checkAgentRow(row);
    }
}

// How long a stopped agent's row may take to find it: after the stop, or for
// an agent stopped before its question, after the question reached the
// server's side (before that nothing of the agent can be known, and how long
// the question waits is the link's). From there the application's check; for
// a question, the time a live agent's answer may wait at the server for our
// acknowledgements of what the server sent (where it sends anything), which
// wait in the queue as long as the question may; for a package the few
// seconds the server takes to fill the agent's socket (at 64 kbit/s the
// package's bytes that fill it wait in the queue too). Behind a modem of its
// own an acknowledgement lost at the end of the full queue waits for it twice.
// Beside a download, what the server's socket holds of it before the answer,
// which at 1 Mbit/s takes seconds to cross.
double stoppedFoundWithin(const AgentRow& row) {
    const bool serverSends = row.uploads > 0 || row.download || row.dripEvery > 0ms;
    const bool wayBackInTheQueue = row.stop == Stop::beforeTheQuestion && serverSends;
    const bool packageInTheQueue = row.stop == Stop::afterFourSeconds && row.link == Link::slowModemCubic;
    const double behindTheDownload = row.download && row.link != Link::loopback ? 10.0 : 0.0;
    const double wayBack = shapeOf(row.link).queueOutsideTheSender ? 2 * secondsInTheQueue(row.link)
                                                                    : secondsInTheQueue(row.link);
    return row.foundStoppedWithin + behindTheDownload +
           (wayBackInTheQueue ? wayBack : packageInTheQueue ? secondsInTheQueue(row.link) : 0.0);
}

AgentOutcome KestroSSHSharedLinkTest::runAgentRow(const AgentRow& row) {
    constexpr auto commandEvery = 3s;
    const auto askEvery = row.askEvery;
    // The uploads end then (and the link goes at full speed), once the last
    // question has had its time behind them.
    // Behind a queue deeper than the window, a question and the answers held at the server cross it three times.
    const auto shared = std::max<std::chrono::milliseconds>(row.link == Link::deepModemCubic ? 60s : 30s,
                                                            askEvery * (row.askings - 1) + 20s);
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    // The row before lifted it, or shaped it otherwise. Its KestroSSH left the
    // bytes it had not sent to the kernel, which still sends them: at full
    // speed they cross at once, through this row's link they would fill its
    // queue for minutes before anything of this row got in.
    link_->lift();
    if (!waitFor([] { return loopbackBytesLeftTowards(sshd().port()) == 0; }, 60s)) {
        throw std::runtime_error("the row before left " + std::to_string(loopbackBytesLeftTowards(sshd().port())) +
                                 " bytes on their way to the server");
    }
    link_.reset();
    link_ = std::make_unique<SlowLinkOnPort>(sshd().port(), shapeOf(row.link));
    if (row.link == Link::loopback) {
        link_->lift();
    }
    auto agent = row.answersInTurn ? ServerSidePeer::unixInTurnServer(sshd())
                                   : ServerSidePeer::unixPackageServer(sshd(), row.package);
    RemovedAtEnd relay;
    std::optional<ScopedUserSSHFileText> throughRelay;
    if (row.link == Link::jumpHostUplink || row.link == Link::slowerJumpHostUplink) {
        // In the home of KestroSSH's account, which reads it whatever the
        // caller's umask and wherever the caller's temporary folder is.
        relay.path = clientHome() + "/relay.py";
        std::ofstream(relay.path) << relayScript;
        if (::chmod(relay.path.c_str(), 0644) != 0) {
            throw std::runtime_error("the relay cannot be written in " + clientHome());
        }
        throughRelay.emplace("config",
                             "Host " + sshd().host() + "\n  ProxyCommand /usr/bin/python3 " + relay.path + " " +
                                 std::to_string(sshd().port()) + "\n",
                             clientHome());
    }
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int uploadPort = forward(client, 2, sink->port());
    connectAgent(client, *agent, 4);
    std::optional<KestroSSHTestClient> other;
    std::vector<std::unique_ptr<LoopbackUpload>> uploads;
    for (int i = 0; i < row.uploads; ++i) {
        uploads.push_back(startUpload(uploadPort));
    }
    if (row.othersUploads > 0) {
        logInWithKey(other.emplace(), sshd());
        const int othersPort = forward(*other, 2, sink->port());
        for (int i = 0; i < row.othersUploads; ++i) {
            uploads.push_back(startUpload(othersPort));
        }
    }
    std::this_thread::sleep_for(row.uploadsFirst);
    std::unique_ptr<ServerSidePeer> source;
    std::unique_ptr<LoopbackDownload> download;
    if (row.download) {
        source = ServerSidePeer::tcpServer(sshd(), {"source", "1000000000000"});
        download = std::make_unique<LoopbackDownload>(forward(client, 3, source->port()));
    } else if (row.dripEvery > 0ms) {
        source = ServerSidePeer::tcpServer(sshd(), {"drip", "64", std::to_string(row.dripEvery.count())});
        download = std::make_unique<LoopbackDownload>(forward(client, 3, source->port()));
    }
    std::this_thread::sleep_for(row.serverFirst);

    ContinuedAtEnd continued;
    std::optional<Clock::time_point> stoppedAt;
    const auto stopAgent = [&] {
        if (::kill(agent->process().pid(), SIGSTOP) != 0) {
            throw std::runtime_error("the agent could not be stopped");
        }
        continued.pid = agent->process().pid();
        stoppedAt = Clock::now();
    };
    if (row.stop == Stop::beforeTheQuestion) {
        // Its connection, accepted, tells when the question reached it.
        if (!waitFor([&] { return agent->unreadBytes().has_value(); }, 10s)) {
            throw std::runtime_error("the agent accepted no connection");
        }
        stopAgent();
    }
    const std::vector<std::string> frames =
        row.refresh ? std::vector<std::string>{"STATUS one\n", "STATUS two\n", "STATUS three\n", "VERSION\n"}
                    : std::vector<std::string>{"VERSION\n"};
    std::string question;
    for (const auto& frame : frames) {
        question += frame;
    }
    const auto send = [&](const std::vector<std::string>& command) {
        if (row.framesApart == 0ms) {
            std::string whole;
            for (const auto& frame : command) {
                whole += frame;
            }
            client.send(Client::KestroAgentData{bytesOf(whole)});
            return;
        }
        for (size_t i = 0; i < command.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(row.framesApart);
            }
            client.send(Client::KestroAgentData{bytesOf(command[i])});
        }
    };
    if (row.stop == Stop::theLinkBeforeTheQuestion) {
        link_->cut();
        stoppedAt = Clock::now();
    }
    for (size_t sent = 0; sent < row.package; sent += row.packageFrames) {
        const size_t frame = std::min(row.packageFrames, row.package - sent);
        client.send(Client::KestroAgentData{std::vector<uint8_t>(frame, 'p')});
    }
    send(frames);
    const auto askedAt = Clock::now();
    int asked = 1;
    const auto command = row.refresh ? frames : std::vector<std::string>{"STATUS backend\n"};
    auto nextCommandAt = askedAt + commandEvery;
    auto nextChatAt = askedAt + row.chatEvery;
    const auto receiveWait = row.chatEvery > 0ms ? std::min<std::chrono::milliseconds>(row.chatEvery, 100ms) : 100ms;
    AgentOutcome outcome;
    auto lastStirred = askedAt;
    std::string answer;
    // The limits guard against a hang: the rest of the package crosses
    // within seconds once the link is lifted, and a stopped agent is
    // taken for stopped within the bound checked below.
    const double questionsWay = row.stop == Stop::beforeTheQuestion ? 2 * secondsInTheQueue(row.link) : 0.0;
    const auto stoppedWithin = std::chrono::seconds(int(stoppedFoundWithin(row) + questionsWay) + 20);
    const auto observeUntil = askedAt + (row.stop != Stop::never ? 4s + stoppedWithin : shared + 120s);
    const auto due = [&] { return answer.size() < question.size() * size_t(asked); };
    while ((due() || asked < row.askings) && !outcome.takenForStopped && Clock::now() < observeUntil) {
        if (row.stop == Stop::afterFourSeconds && !stoppedAt && Clock::now() - askedAt >= 4s) {
            stopAgent();
        }
        if (row.stop == Stop::beforeTheQuestion && !outcome.questionReached && agent->unreadBytes().value_or(0) > 0) {
            outcome.questionReached = secondsSince(askedAt);
        }
        if (row.stop == Stop::never && !uploads.empty() && Clock::now() - askedAt >= shared) {
            uploads.clear();
            link_->lift();
        }
        if (row.commands && Clock::now() >= nextCommandAt) {
            send(command);
            nextCommandAt += commandEvery;
        }
        if (row.chatEvery > 0ms && Clock::now() >= nextChatAt) {
            client.send(Client::KestroAgentData{bytesOf("P\n")});
            nextChatAt += row.chatEvery;
        }
        if (asked < row.askings && Clock::now() >= askedAt + askEvery * asked) {
            if (!due()) {
                lastStirred = Clock::now(); // the application counts anew from the question
            }
            send(frames);
            ++asked;
        }
        try {
            const auto data = client.receiveCase<Server::KestroAgentData>(receiveWait).data;
            if (due()) {
                outcome.longestSilence = std::max(outcome.longestSilence, secondsSince(lastStirred));
            }
            lastStirred = Clock::now();
            outcome.stirredBeforeTheStop += stoppedAt ? 0 : 1;
            answer += textOf(data);
            if (row.answersInTurn && answer.size() == question.size()) {
                agent->releaseSecondAnswer();
            }
        } catch (const std::runtime_error&) {
            // nothing within the period
        }
        if (due() && Clock::now() - lastStirred > applicationCheck) {
            outcome.takenForStopped = std::chrono::duration<double>(lastStirred + applicationCheck - askedAt).count();
        }
    }
    uploads.clear();
    outcome.stop = stoppedAt ? std::chrono::duration<double>(*stoppedAt - askedAt).count() : 0;
    std::string expected;
    for (int i = 0; i < row.askings; ++i) {
        expected += question;
    }
    if (row.stop == Stop::never) {
        EXPECT_EQ(answer, expected) << client.log();
    }
    char reached[64] = "";
    if (outcome.questionReached) {
        std::snprintf(reached, sizeof reached, " (it reached the server after %.1f s)", *outcome.questionReached);
    }
    std::printf("[ %s ] %s %.1f s after the question%s; longest silence %.2f s\n", row.name,
                outcome.takenForStopped ? "taken for stopped" : "answered",
                outcome.takenForStopped ? *outcome.takenForStopped : secondsSince(askedAt), reached,
                outcome.longestSilence);
    if (!outcome.takenForStopped && row.stop != Stop::never) {
        ADD_FAILURE() << "never taken for stopped\n" << client.log();
    }
    if (outcome.takenForStopped && row.stop == Stop::never) {
        ADD_FAILURE() << "a live agent taken for stopped\n" << client.log();
    }
    if (outcome.takenForStopped && row.stop != Stop::never) {
        EXPECT_GE(*outcome.takenForStopped, outcome.stop) << "taken for stopped while it still read\n" << client.log();
    }
    return outcome;
}

void KestroSSHSharedLinkTest::checkAgentRow(const AgentRow& row) {
    try {
        const AgentOutcome outcome = runAgentRow(row);
        if (row.stop == Stop::never || !outcome.takenForStopped) {
            return;
        }
        if (row.stop == Stop::beforeTheQuestion) {
            ASSERT_TRUE(outcome.questionReached) << "the question never reached the stopped agent's socket";
            EXPECT_LE(*outcome.takenForStopped - *outcome.questionReached, stoppedFoundWithin(row));
        } else {
            EXPECT_LE(*outcome.takenForStopped - outcome.stop, stoppedFoundWithin(row));
        }
        // A silence that began before the stop would pass the bounds above
        // without telling anything of the reports.
        if (row.stop == Stop::afterFourSeconds) {
            EXPECT_GE(outcome.stirredBeforeTheStop, 1) << "no report while the agent still read";
        }
    } catch (const std::runtime_error& error) {
        ADD_FAILURE() << error.what();
    }
}

} // namespace
