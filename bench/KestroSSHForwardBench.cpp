// Measures a port forward through KestroSSH against `ssh -L`, in one run and
// against the same throwaway sshd on loopback: bulk throughput in each
// direction, the latency of many small sequential HTTP requests, a burst of
// concurrent ones, and the request rate of keep-alive pools of 10 to 1,000
// connections (wrk, to nginx behind the forward).
//
// Usage: KestroSSHForwardBench [--bytes N] [--requests N] [--rounds N]
//                              [--pool-seconds N] [--pool-rounds N] [--pool-sizes 10,100,600,1000]
//                              [--part all|transfers|pools]
// (--bytes 0 measures the round trips alone, e.g. to count system calls)
// (run as root, like the tests; WENDAR_BIN_DIR names the folder of KestroSSH).
// The pools need the Debian packages wrk and nginx-light. When
// KESTROSSH_BASELINE names another KestroSSH executable (e.g. one built from
// an earlier commit; the throwaway account must be able to run it), the pools
// measure it too, in the same rounds, and print its ratios beside.
#include "bench/ComparedClients.h"
#include "bench/LoopbackTargets.h"
#include "bench/NginxServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/kestrossh/ServerSidePeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <iterator>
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

int connectTo(int port) {
    int fd = connectToLoopback(port);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

struct Ports {
    int sink;
    int source;
    int http;
    int echo;
};

// Seconds to push bytes through the forward to the sink (upload).
double upload(int port, uint64_t bytes) {
    std::vector<char> block(1 << 20, 'u');
    auto start = Clock::now();
    int fd = connectTo(port);
    for (uint64_t sent = 0; sent < bytes; sent += block.size()) {
        sendExactly(fd, block.data(), std::min<uint64_t>(block.size(), bytes - sent));
    }
    ::shutdown(fd, SHUT_WR);
    uint64_t counted = 0;
    receiveExactly(fd, &counted, sizeof counted);
    ::close(fd);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (counted != bytes) {
        throw std::runtime_error("upload lost bytes");
    }
    return seconds;
}

// Seconds to fetch bytes from the source through the forward (download).
double download(int port, uint64_t bytes) {
    auto start = Clock::now();
    int fd = connectTo(port);
    sendExactly(fd, &bytes, sizeof bytes);
    uint64_t received = drain(fd);
    ::close(fd);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (received != bytes) {
        throw std::runtime_error("download lost bytes");
    }
    return seconds;
}

// Mean seconds per request of count sequential small HTTP requests, each on
// a new connection, as a browser without keep-alive would make them. Also
// prints the median and the slowest tenth, which show stalls the mean hides.
double requestLatency(int port, int count, std::string* distribution = nullptr) {
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    std::vector<double> each;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto begin = Clock::now();
        int fd = connectTo(port);
        sendExactly(fd, request.data(), request.size());
        if (drain(fd) == 0) {
            throw std::runtime_error("empty HTTP response");
        }
        ::close(fd);
        each.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    double mean = std::chrono::duration<double>(Clock::now() - start).count() / count;
    if (distribution) {
        std::sort(each.begin(), each.end());
        char text[128];
        std::snprintf(text, sizeof text, "median %.1f us, 90%% %.1f us", each[each.size() / 2] * 1e6,
                      each[each.size() * 9 / 10] * 1e6);
        *distribution = text;
    }
    return mean;
}

// Median microseconds of count sequential small round trips (64 bytes out,
// 64 bytes back) on one connection that stays open: what a forward adds per
// exchange, without opening a channel each time.
double roundTripMedian(int port, int count) {
    int fd = connectTo(port);
    char message[64];
    std::memset(message, 'r', sizeof message);
    std::vector<double> each;
    each.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto begin = Clock::now();
        sendExactly(fd, message, sizeof message);
        if (!receiveExactly(fd, message, sizeof message)) {
            throw std::runtime_error("echo ended early");
        }
        each.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    ::close(fd);
    std::sort(each.begin(), each.end());
    return each[each.size() / 2] * 1e6;
}

// Median microseconds of count new-connection requests.
double requestMedian(int port, int count, std::string* distribution) {
    std::string text;
    requestLatency(port, count, &text);
    if (distribution) {
        *distribution = text;
    }
    return std::stod(text.substr(text.find(' ') + 1));
}

// Seconds from the first connection of a burst of count concurrent HTTP
// requests (all connected, then all sent, then each answer read) to the last
// answer; adds the requests that failed (refused, closed or reset unanswered)
// to errors.
double burst(int port, int count, int& errors) {
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    auto start = Clock::now();
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        try {
            connections.push_back(connectTo(port));
        } catch (const std::runtime_error&) {
            ++errors;
        }
    }
    for (int fd : connections) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ++errors;
        }
    }
    for (int fd : connections) {
        std::string answer;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
        if (n < 0 || answer.find("Hello, world!") == std::string::npos) {
            ++errors;
        }
        ::close(fd);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
    double uploadMiBs = 0;
    double downloadMiBs = 0;
    double requestMicros = 0;
    double roundTripMicros = 0;
    double burstSeconds = 0;
    int burstErrors = 0;
};

constexpr int burstConnections = 100;

Figures measure(const char* label, const Ports& ports, uint64_t bytes, int requests) {
    Figures figures;
    std::string distribution;
    if (bytes > 0) {
        figures.uploadMiBs = bytes / upload(ports.sink, bytes) / 1048576.0;
        figures.downloadMiBs = bytes / download(ports.source, bytes) / 1048576.0;
        figures.requestMicros = requestMedian(ports.http, requests, &distribution);
    }
    figures.roundTripMicros = roundTripMedian(ports.echo, requests);
    figures.burstSeconds = burst(ports.http, burstConnections, figures.burstErrors);
    std::printf("  %-10s upload %7.1f MiB/s  download %7.1f MiB/s  request %s  round trip median %.1f us  "
                "burst of %d %.1f ms, %d errors\n",
                label, figures.uploadMiBs, figures.downloadMiBs, distribution.c_str(), figures.roundTripMicros,
                burstConnections, figures.burstSeconds * 1e3, figures.burstErrors);
    std::fflush(stdout);
    return figures;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// User and system seconds that a process has used so far.
double processorSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')'); // the name may hold spaces
    if (at == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state is the 3rd field of the line, utime the 14th, stime the 15th.
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
        }
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

struct PoolFigures {
    double requestsPerSecond = 0;
    double processorMicrosPerRequest = 0;
    std::string troubles;
};

// wrk's threads: at most 4, and a divisor of the pool, since each thread
// holds an equal share of the connections.
int wrkThreads(int connections) {
    for (int threads = 4; threads > 1; --threads) {
        if (connections % threads == 0) {
            return threads;
        }
    }
    return 1;
}

// A keep-alive pool of connections through the forward at port, each sending
// its next request as soon as the answer to the last came, for seconds; the
// client's processor time is that of the process at clientPid.
PoolFigures keepAlivePool(int port, int connections, int seconds, pid_t clientPid) {
    const double processorBefore = processorSeconds(clientPid);
    ChildProcess::Options options;
    options.stderrToStdout = true;
    const std::string text =
        ChildProcess::run({"wrk", "-t", std::to_string(wrkThreads(connections)), "-c", std::to_string(connections),
                           "-d", std::to_string(seconds) + "s", "--timeout", "10s",
                           "http://127.0.0.1:" + std::to_string(port) + "/"},
                          options)
            .standardOutput;
    const double processorUsed = processorSeconds(clientPid) - processorBefore;
    const size_t at = text.find("Requests/sec:");
    if (at == std::string::npos) {
        throw std::runtime_error("wrk printed no rate (apt-get install wrk):\n" + text);
    }
    PoolFigures figures;
    figures.requestsPerSecond = std::stod(text.substr(at + std::strlen("Requests/sec:")));
    if (figures.requestsPerSecond > 0) {
        figures.processorMicrosPerRequest = processorUsed * 1e6 / (figures.requestsPerSecond * seconds);
    }
    for (const char* trouble : {"Socket errors:", "Non-2xx or 3xx responses:"}) {
        if (size_t from = text.find(trouble); from != std::string::npos) {
            figures.troubles += " " + text.substr(from, text.find('\n', from) - from);
        }
    }
    return figures;
}

struct PoolPeer {
    const char* label;
    int port;
    pid_t pid;
    std::vector<double> ratios; // its rate / ssh -L's, one a round
    std::vector<double> processorRatios;
};

// Keep-alive pools of each size through every peer, the peers in turns within
// each round and the order moved on each round, so that none always runs
// first or last; ratios are against ssh -L within the same round.
void measurePools(std::vector<PoolPeer> peers, const PoolPeer& openssh, const std::vector<int>& sizes, int seconds,
                  int rounds) {
    std::printf("keep-alive pools (wrk to nginx), %d s a run, %d rounds; requests/s and the client's processor "
                "time per request\n",
                seconds, rounds);
    for (const PoolPeer& peer : peers) {
        keepAlivePool(peer.port, 100, 1, peer.pid); // warm up: channels, caches, the server's processes
    }
    keepAlivePool(openssh.port, 100, 1, openssh.pid);
    std::vector<std::vector<std::string>> summary;
    for (int connections : sizes) {
        for (PoolPeer& peer : peers) {
            peer.ratios.clear();
            peer.processorRatios.clear();
        }
        for (int round = 0; round < rounds; ++round) {
            std::vector<const PoolPeer*> order;
            for (const PoolPeer& peer : peers) {
                order.push_back(&peer);
            }
            order.push_back(&openssh);
            std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
            std::vector<PoolFigures> figures(order.size());
            double loadBefore[1] = {0};
            ::getloadavg(loadBefore, 1);
            std::printf("  %4d connections, round %d (load %.1f):", connections, round + 1, loadBefore[0]);
            PoolFigures theirs;
            for (size_t i = 0; i < order.size(); ++i) {
                figures[i] = keepAlivePool(order[i]->port, connections, seconds, order[i]->pid);
                if (order[i] == &openssh) {
                    theirs = figures[i];
                }
                std::printf("  %s %.0f/s %.1f us%s", order[i]->label, figures[i].requestsPerSecond,
                            figures[i].processorMicrosPerRequest, figures[i].troubles.c_str());
            }
            std::printf("\n");
            std::fflush(stdout);
            for (size_t i = 0; i < order.size(); ++i) {
                for (PoolPeer& peer : peers) {
                    if (order[i] == &peer) {
                        peer.ratios.push_back(figures[i].requestsPerSecond / theirs.requestsPerSecond);
                        peer.processorRatios.push_back(figures[i].processorMicrosPerRequest /
                                                       theirs.processorMicrosPerRequest);
                    }
                }
            }
        }
        std::vector<std::string> row{std::to_string(connections)};
        for (const PoolPeer& peer : peers) {
            char cell[96];
            std::snprintf(cell, sizeof cell, "%s %.2f (processor a request %.2f)", peer.label, median(peer.ratios),
                          median(peer.processorRatios));
            row.push_back(cell);
        }
        summary.push_back(row);
    }
    std::printf("keep-alive pools, median of %d rounds (requests/s of KestroSSH / ssh -L, goal >= 1.0):\n", rounds);
    for (const auto& row : summary) {
        std::printf("  %5s connections:", row[0].c_str());
        for (size_t i = 1; i < row.size(); ++i) {
            std::printf("  %s", row[i].c_str());
        }
        std::printf("\n");
    }
}

} // namespace

namespace {

int measure(int argc, char** argv) {
    uint64_t bytes = 256ull << 20;
    int requests = 1000;
    int rounds = 5;
    int poolSeconds = 4;
    int poolRounds = 5;
    std::vector<int> poolSizes = {10, 100, 600, 1000};
    std::string part = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--bytes") {
            bytes = std::stoull(argv[i + 1]);
        } else if (option == "--requests") {
            requests = std::stoi(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::stoi(argv[i + 1]);
        } else if (option == "--pool-seconds") {
            poolSeconds = std::stoi(argv[i + 1]);
        } else if (option == "--pool-rounds") {
            poolRounds = std::stoi(argv[i + 1]);
        } else if (option == "--pool-sizes") {
            poolSizes.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string size; std::getline(list, size, ',');) {
                poolSizes.push_back(std::stoi(size));
            }
        } else if (option == "--part" && (std::string(argv[i + 1]) == "all" || std::string(argv[i + 1]) == "transfers" ||
                                          std::string(argv[i + 1]) == "pools")) {
            part = argv[i + 1];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--bytes N] [--requests N] [--rounds N] [--pool-seconds N] [--pool-rounds N] "
                         "[--pool-sizes N,N...] [--part all|transfers|pools]\n",
                         argv[0]);
            return 2;
        }
    }
    // A pool of 1,000 takes more descriptors than the usual soft limit in
    // ssh -L, which inherits this one.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    TargetServer sink([](int fd) {
        uint64_t total = drain(fd);
        sendExactly(fd, &total, sizeof total);
    });
    TargetServer source([](int fd) {
        uint64_t wanted = 0;
        if (!receiveExactly(fd, &wanted, sizeof wanted)) {
            return;
        }
        std::vector<char> block(1 << 20, 'd');
        for (uint64_t sent = 0; sent < wanted; sent += block.size()) {
            sendExactly(fd, block.data(), std::min<uint64_t>(block.size(), wanted - sent));
        }
    });
    TargetServer http([](int fd) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                                     "13\r\nConnection: close\r\n\r\nHello, world!";
        sendExactly(fd, response.data(), response.size());
        ::shutdown(fd, SHUT_WR);
        drain(fd);
    });

    TargetServer echo(&bench::echo);
    std::unique_ptr<NginxServer> nginx;
    if (part != "transfers") {
        nginx = std::make_unique<NginxServer>();
    }

    ComparedClients clients;
    Ports kestro{clients.forwardThroughKestroSSH(sink.port()), clients.forwardThroughKestroSSH(source.port()),
                 clients.forwardThroughKestroSSH(http.port()), clients.forwardThroughKestroSSH(echo.port())};
    std::vector<std::string> targets = {loopbackTarget(sink.port()), loopbackTarget(source.port()),
                                        loopbackTarget(http.port()), loopbackTarget(echo.port())};
    std::vector<PoolPeer> poolPeers;
    if (nginx) {
        targets.push_back(loopbackTarget(nginx->port()));
        if (const char* baseline = std::getenv("KESTROSSH_BASELINE"); baseline && *baseline) {
            clients.startBaseline(baseline);
            poolPeers.push_back(
                PoolPeer{"baseline", clients.forwardThroughBaseline(nginx->port()), clients.baseline().pid(), {}, {}});
        }
        poolPeers.push_back(
            PoolPeer{"KestroSSH", clients.forwardThroughKestroSSH(nginx->port()), clients.kestroSSH().pid(), {}, {}});
    }
    // ssh -L with the same key, the same server and the same targets.
    const std::vector<int> local = clients.startOpenSSH(targets);
    Ports openssh{local[0], local[1], local[2], local[3]};
    if (nginx) {
        measurePools(poolPeers, PoolPeer{"ssh -L", local[4], clients.openSSHPid(), {}, {}}, poolSizes, poolSeconds,
                     poolRounds);
    }
    if (part == "pools") {
        return 0;
    }

    std::printf("KestroSSH forward vs ssh -L: %llu bytes each way, %d sequential requests and round trips, "
                "%d rounds\n",
                static_cast<unsigned long long>(bytes), requests, rounds);
    std::string direct;
    requestLatency(http.port(), requests, &direct);
    std::printf("  without a forward: request %s, round trip median %.1f us\n", direct.c_str(),
                roundTripMedian(echo.port(), requests));
    // Each round measures both forwards back to back, so a round's ratios
    // share the machine's load of the moment; the medians of those ratios
    // are the result.
    std::vector<double> uploadRatios, downloadRatios, requestRatios, roundTripRatios, burstRatios;
    int ourBurstErrors = 0;
    int theirBurstErrors = 0;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        Figures ours = measure("KestroSSH", kestro, bytes, requests);
        Figures theirs = measure("ssh -L", openssh, bytes, requests);
        uploadRatios.push_back(ours.uploadMiBs / theirs.uploadMiBs);
        downloadRatios.push_back(ours.downloadMiBs / theirs.downloadMiBs);
        requestRatios.push_back(ours.requestMicros / theirs.requestMicros);
        roundTripRatios.push_back(ours.roundTripMicros / theirs.roundTripMicros);
        burstRatios.push_back(ours.burstSeconds / theirs.burstSeconds);
        ourBurstErrors += ours.burstErrors;
        theirBurstErrors += theirs.burstErrors;
    }
    std::printf("median of %d rounds (KestroSSH / ssh -L, each round's own ratio):\n", rounds);
    std::printf("  throughput (goal >= 1.2): upload %.2f, download %.2f\n", median(uploadRatios),
                median(downloadRatios));
    std::printf("  latency (goal <= 1.0): new-connection request %.2f, round trip %.2f\n", median(requestRatios),
                median(roundTripRatios));
    std::printf("  burst of %d concurrent requests (goal <= 1.0, no errors): time %.2f; errors %d (KestroSSH), "
                "%d (ssh -L)\n",
                burstConnections, median(burstRatios), ourBurstErrors, theirBurstErrors);
    return 0;
}

} // namespace

// A failure ends the run through the handler below, so that what the run
// started (nginx, sshd, the throwaway accounts and their folders) is ended
// and removed: an exception that left main would end the process without it.
int main(int argc, char** argv) {
    try {
        return measure(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "KestroSSHForwardBench: %s\n", error.what());
        return 1;
    }
}
