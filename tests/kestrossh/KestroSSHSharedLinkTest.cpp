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
#include "tests/support/SlowLoopback.h"
#include "tests/support/WaitFor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <functional>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

using Clock = std::chrono::steady_clock;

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

class KestroSSHSharedLinkTest : public TrustedKestroSSHSuite {
protected:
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
// question left for KestroSSH. Bytes that wait here for their turns behind
// another channel's upload (or behind their own, on a slow link) leave only
// later: each time more of them leave after a wait, an empty agent-data
// message says so, also to an agent that takes in nothing (its window alone
// says nothing then), and nothing is said once all have left.
TEST_F(KestroSSHSharedLinkTest, AgentBytesThatWaitedHereAreReportedAsTheyLeave) {
    auto sink = ServerSidePeer::tcpServer(sshd(), {"sink"});
    auto agent = ServerSidePeer::unixEchoServer(sshd(), /*silent=*/true);
    KestroSSHTestClient client;
    logInWithKey(client, sshd());
    const int uploadPort = forward(client, 2, sink->port());
    connectAgent(client, *agent, 4);
    auto upload = startUpload(uploadPort, 512 * 1024);

    // Half the server's window: the server asks for no more before the agent read.
    const auto sentAt = Clock::now();
    for (int i = 0; i < 16; ++i) {
        client.send(Client::KestroAgentData{std::vector<uint8_t>(64 * 1024, 'a')});
    }
    std::vector<Clock::time_point> moments = {sentAt};
    size_t reports = 0;
    while (loopbackBytesQueuedTowards(sshd().port()) > 0 && Clock::now() - sentAt < 120s) {
        try {
            if (client.receiveCase<Server::KestroAgentData>(100ms).data.empty()) {
                moments.push_back(Clock::now());
                ++reports;
            }
        } catch (const std::runtime_error&) {
            // nothing within the period; look at the link again
        }
    }
    moments.push_back(Clock::now());
    double longestSilence = 0;
    for (size_t i = 1; i < moments.size(); ++i) {
        longestSilence = std::max(longestSilence, std::chrono::duration<double>(moments[i] - moments[i - 1]).count());
    }
    const double took = std::chrono::duration<double>(moments.back() - sentAt).count();
    std::printf("[ 1 MiB to an agent that reads nothing, beside an upload ] %zu reports in %.1f s, longest "
                "silence %.2f s\n",
                reports, took, longestSilence);
    // The bytes take seconds to leave over the link; the application hears
    // of them every few tenths of a second.
    EXPECT_LE(longestSilence, 3.0) << reports << " reports in " << took << " s";
    EXPECT_TRUE(client.staysQuiet(1s)) << "a report after every byte had left";
}

} // namespace
