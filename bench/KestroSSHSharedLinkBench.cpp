// Measures how the small messages of one channel fare while another channel of
// the same SSH connection uploads flat out over a slow link, KestroSSH against
// `ssh -L` in one run and against the same throwaway sshd. The program makes a
// network namespace of its own whose loopback carries the SSH connection at
// 1 Mbit/s each way (htb on the sshd port, a queue of 40 packets, MTU 1500) and
// everything else at full speed. While one forward uploads into a server that
// reads everything, 8 bytes go every 250 ms through a second forward to an echo
// server, and through a channel to a unix socket echo server of the server's
// (KestroSSH's agent channel; for ssh -L a forward to that socket, the same kind
// of channel); the upload's throughput is counted at its server meanwhile. The
// questions start once the upload has filled the link and run for 5 s.
//
// Usage: KestroSSHSharedLinkBench [--questions N] [--rounds N]
// (run as root from the build folder, like the tests; WENDAR_BIN_DIR names the
// folder of KestroSSH).
#include "bench/ComparedClients.h"
#include "bench/LoopbackTargets.h"
#include "platform/values/FileDescriptor.h"
#include "tests/kestrossh/ServerSidePeers.h"
#include "tests/support/LoopbackUpload.h"
#include "tests/support/SlowLoopback.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wendar;
using namespace wendar::bench;
using namespace wendar::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t questionSize = 8;
constexpr auto questionInterval = 250ms;
// A question not answered this long after the last one was sent counts as lost.
constexpr auto answerLimit = 30s;
// How long an upload runs before the questions.
constexpr auto startUp = 5s;

// One channel's side of the questions: send puts 8 bytes on their way, receive
// returns what came back within the time (perhaps nothing).
struct AskedChannel {
    std::function<void(const std::string&)> send;
    std::function<std::string(std::chrono::milliseconds)> receive;
};

struct RoundTrips {
    std::vector<double> seconds;
    size_t lost = 0;

    double median() const { return quantile(0.5); }
    double quantile(double q) const {
        if (seconds.empty()) {
            return 0;
        }
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
    }
    std::string text() const {
        char line[128];
        std::snprintf(line, sizeof line, "median %5.2f s, 90%% %5.2f s, longest %5.2f s, %zu lost", median(),
                      quantile(0.9), quantile(1.0), lost);
        return line;
    }
};

// Sends count questions, one every 250 ms whether or not the earlier ones were
// answered (the echo keeps their order), and times each answer.
RoundTrips ask(AskedChannel& channel, int count) {
    RoundTrips trips;
    std::vector<Clock::time_point> sentAt;
    std::string arrived;
    Clock::time_point next = Clock::now();
    while (trips.seconds.size() < size_t(count)) {
        const auto now = Clock::now();
        if (sentAt.size() < size_t(count) && now >= next) {
            char question[questionSize + 1];
            std::snprintf(question, sizeof question, "ask%05zu", sentAt.size());
            channel.send(std::string(question, questionSize));
            sentAt.push_back(now);
            next += questionInterval;
            continue;
        }
        const auto until = sentAt.size() < size_t(count) ? next : sentAt.back() + answerLimit;
        if (now >= until) {
            break; // the rest is lost
        }
        arrived += channel.receive(std::chrono::ceil<std::chrono::milliseconds>(until - now));
        const auto answeredAt = Clock::now();
        while (arrived.size() >= questionSize) {
            trips.seconds.push_back(std::chrono::duration<double>(answeredAt - sentAt[trips.seconds.size()]).count());
            arrived.erase(0, questionSize);
        }
    }
    trips.lost = size_t(count) - trips.seconds.size();
    return trips;
}

AskedChannel onSocket(int fd) {
    return {[fd](const std::string& question) { sendExactly(fd, question.data(), question.size()); },
            [fd](std::chrono::milliseconds wait) {
                pollfd readable{fd, POLLIN, 0};
                char buffer[256];
                if (::poll(&readable, 1, int(wait.count())) != 1) {
                    return std::string();
                }
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    throw std::runtime_error("the echo ended");
                }
                return std::string(buffer, size_t(n));
            }};
}

AskedChannel onAgentChannel(KestroSSHTestClient& client) {
    return {[&client](const std::string& question) {
                client.send(KestroSSHClientMessage::KestroAgentData{bytesOf(question)});
            },
            [&client](std::chrono::milliseconds wait) {
                try {
                    auto data = client.receiveCase<KestroSSHServerMessage::KestroAgentData>(std::max(wait, 1ms));
                    return textOf(data.data);
                } catch (const std::runtime_error&) {
                    return std::string(); // nothing within the time
                }
            }};
}

struct Figures {
    RoundTrips forward;
    RoundTrips agent;
    double uploadKiBs = 0;
};

// Everything one client's measurement needs: the upload's forward and the two
// asked channels.
struct Client {
    const char* label;
    int uploadPort;
    AskedChannel forward;
    AskedChannel agent;
};

class Measurement {
public:
    explicit Measurement(int sshdPort) : sshdPort_(sshdPort) {}

    int sinkPort() const { return sink_.port(); }
    int echoPort() const { return echo_.port(); }

    Figures measure(Client& client, int questions) {
        Figures figures;
        {
            LoopbackUpload upload(client.uploadPort);
            // The upload fills the link: the SSH connection holds more than a
            // quarter second of the link's bytes. Then its TCP start-up (which
            // overshoots the link's queue and loses packets, questions too)
            // passes before the questions start.
            const auto fillLimit = Clock::now() + 60s;
            while (loopbackBytesQueuedTowards(sshdPort_) < 32 * 1024) {
                if (Clock::now() > fillLimit) {
                    throw std::runtime_error(std::string(client.label) + "'s upload never filled the link");
                }
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(startUp);
            const auto startedAt = Clock::now();
            const uint64_t sunkBefore = sunk_;
            std::thread forward([&] { figures.forward = ask(client.forward, questions); });
            figures.agent = ask(client.agent, questions);
            forward.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
            figures.uploadKiBs = double(sunk_ - sunkBefore) / seconds / 1024;
            written_ += upload.sent();
        }
        // The upload's bytes still on their way go before the next measurement.
        const auto drainLimit = Clock::now() + 600s;
        while (sunk_ < written_ && Clock::now() < drainLimit) {
            std::this_thread::sleep_for(100ms);
        }
        std::printf("  %-10s forward  %s\n  %-10s agent    %s\n  %-10s upload   %6.1f KiB/s\n", client.label,
                    figures.forward.text().c_str(), "", figures.agent.text().c_str(), "", figures.uploadKiBs);
        std::fflush(stdout);
        return figures;
    }

private:
    int sshdPort_;
    std::atomic<uint64_t> sunk_{0};
    uint64_t written_ = 0;
    TargetServer sink_{[this](int fd) { drainCounting(fd, sunk_); }};
    TargetServer echo_{&bench::echo};
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A network namespace of the program's own, with its loopback up at the MTU of
// an ethernet link: everything started later (sshd, KestroSSH, ssh) lives in it.
void enterOwnNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot make a network namespace (run as root)");
    }
    ChildProcess::checkedOutput({"ip", "link", "set", "lo", "up"});
    ChildProcess::checkedOutput({"ip", "link", "set", "lo", "mtu", "1500"});
}

} // namespace

int main(int argc, char** argv) {
    int questions = 40;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--questions") {
            questions = std::stoi(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::stoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--questions N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    enterOwnNetwork();

    ComparedClients clients;
    Measurement measurement(clients.sshd().port());
    auto kestroAgent = ServerSidePeer::unixEchoServer(clients.sshd());
    auto opensshAgent = ServerSidePeer::unixEchoServer(clients.sshd());
    connectAgent(clients.kestroSSH(), *kestroAgent, 1000);
    const int kestroUpload = clients.forwardThroughKestroSSH(measurement.sinkPort());
    const FileDescriptor kestroAsked(connectToLoopback(clients.forwardThroughKestroSSH(measurement.echoPort())));
    const std::vector<int> openssh = clients.startOpenSSH({loopbackTarget(measurement.sinkPort()),
                                                           loopbackTarget(measurement.echoPort()),
                                                           opensshAgent->socketPath()});
    const FileDescriptor opensshAsked(connectToLoopback(openssh[1]));
    const FileDescriptor opensshAgentAsked(connectToLoopback(openssh[2]));
    Client kestro{"KestroSSH", kestroUpload, onSocket(kestroAsked.get()), onAgentChannel(clients.kestroSSH())};
    Client peer{"ssh -L", openssh[0], onSocket(opensshAsked.get()), onSocket(opensshAgentAsked.get())};

    // Only now slow, so that the logins and set-ups above go at full speed.
    SlowLinkOnPort link(clients.sshd().port());
    std::printf("KestroSSH vs ssh -L on a link of 1 Mbit/s each way: one forward uploads while a second forward "
                "and a channel to a unix socket (KestroSSH's agent channel) are asked 8 bytes every 250 ms, "
                "%d questions each, %d rounds\n",
                questions, rounds);
    std::vector<double> forwardRatios, agentRatios, uploadRatios;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        const Figures ours = measurement.measure(kestro, questions);
        const Figures theirs = measurement.measure(peer, questions);
        forwardRatios.push_back(ours.forward.median() / theirs.forward.median());
        agentRatios.push_back(ours.agent.median() / theirs.agent.median());
        uploadRatios.push_back(ours.uploadKiBs / theirs.uploadKiBs);
    }
    std::printf("median of %d rounds (KestroSSH / ssh -L, each round's own ratio):\n", rounds);
    std::printf("  round trip median (goal <= 1.0): forward %.2f, agent channel %.2f\n", median(forwardRatios),
                median(agentRatios));
    std::printf("  upload throughput meanwhile (goal >= 1.0): %.2f\n", median(uploadRatios));
    return 0;
}
