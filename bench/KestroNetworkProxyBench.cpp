// Measures the network proxy service against tinyproxy on loopback, in one
// run and with one origin of the benchmark's own:
//  - requests per second and p99 latency with 64 concurrent clients (wrk, the
//    same threads and connections for every peer), each request on a new
//    connection and carrying the proxy token, also straight to the origin
//    without any proxy. The proxy being measured runs on the first half of the
//    cores, wrk and the origin share the other half, so that no peer competes
//    with its load generator and each has the same cores;
//  - one bulk transfer through one connection, also without any proxy;
//  - each proxy's memory with idle client connections held open.
// Needs the Debian packages tinyproxy and wrk. All traffic stays on 127.0.0.1.
//
// Usage: KestroNetworkProxyBench [--seconds N] [--bulk-mib N] [--idle N] [--rounds N]
// (--seconds is the length of each wrk run; WENDAR_BUILD_DIR names the build tree).
#include "platform/dispatch/Task.h"
#include "platform/ipc/RemoteService.h"
#include "shared/KestroNetworkProxyProtocol.h"
#include "tests/services/ProxyTestPeers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TemporaryDirectory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace wendar;
using namespace wendar::test;
using Clock = std::chrono::steady_clock;
namespace Protocol = wendar::KestroNetworkProxyProtocol;

namespace {

// This is wrk's connection count for every peer; the origin runs twice as many serving threads.
constexpr int clients = 64;
// The token is registered with the proxy for the origin and sent in x-kestro-proxy-token on each
// proxied request.
const std::string token = "bench-token";

int connectToLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

void sendAll(int fd, const std::string& data) {
    // send may take only part of the data, so the loop resends the rest from offset; MSG_NOSIGNAL
    // makes a closed peer an error instead of SIGPIPE.
    for (std::size_t offset = 0; offset < data.size();) {
        ssize_t sent = send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        offset += std::size_t(sent);
    }
}

// Reads one response: its head, then the Content-Length body. Returns the
// body's length.
std::uint64_t readResponse(int fd, std::vector<char>& buffer) {
    std::string head;
    std::uint64_t body = 0;
    std::uint64_t length = 0;
    // Reads until the blank line that ends the head; any bytes after it are already body.
    while (true) {
        ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            throw std::runtime_error("response ended early");
        }
        head.append(buffer.data(), std::size_t(count));
        if (std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
            std::size_t field = head.find("Content-Length: ");
            if (field == std::string::npos || field > end) {
                throw std::runtime_error("no Content-Length in " + head.substr(0, end));
            }
            // 16 is the length of "Content-Length: ", and stoull stops at the CR after the digits.
            length = std::stoull(head.substr(field + 16));
            // For example, 200 bytes read with the head ending at offset 60 leave 200 − 60 − 4 =
            // 136 body bytes already in hand.
            body = head.size() - end - 4;
            break;
        }
    }
    while (body < length) {
        // Never asks for more than remains, so nothing past this response is read.
        ssize_t count = recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - body), 0);
        if (count <= 0) {
            throw std::runtime_error("body ended early");
        }
        body += std::uint64_t(count);
    }
    return body;
}

// The origin: a fixed set of threads that each take one connection at a time,
// answer its one request and close it.
class FastOrigin {
public:
    // Binds port 0 on loopback and reads back the port the kernel chose; the 4096 backlog lets
    // bursts of new connections queue.
    FastOrigin(std::uint64_t bulkBytes, cpu_set_t cores) : bulkBytes_(bulkBytes), cores_(cores) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4096) != 0) {
            throw std::runtime_error("origin cannot listen");
        }
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // 128 threads all block in accept, so twice wrk's connections can be served at once.
        for (int i = 0; i < 2 * clients; ++i) {
            threads_.emplace_back([this] { serve(); });
        }
    }
    ~FastOrigin() {
        // Shutting down the listening socket makes every blocked accept fail, which serve takes as
        // its cue to return; only then are the threads joined.
        shutdown(fd_, SHUT_RDWR);
        for (auto& thread : threads_) {
            thread.join();
        }
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        // Pins each serving thread to the cores it shares with wrk.
        sched_setaffinity(0, sizeof cores_, &cores_);
        std::vector<char> buffer(65536);
        const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nHello, world!";
        while (true) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // EINVAL comes from the destructor's shutdown; any other accept error is retried.
                if (errno == EINVAL) {
                    return; // shut down
                }
                continue;
            }
            int yes = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::string head;
            // Reads the request head only; a peer that closes first leaves head incomplete or
            // empty.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t count = recv(client, buffer.data(), buffer.size(), 0);
                if (count <= 0) {
                    break;
                }
                head.append(buffer.data(), std::size_t(count));
            }
            try {
                // A request line naming /bulk, in either form requestFor builds, gets bulkBytes_
                // of filler in 1 MiB chunks; for example, 2.5 MiB sends two full chunks and a 0.5
                // MiB tail.
                if (head.find(" /bulk ") != std::string::npos) {
                    sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bulkBytes_) +
                                        "\r\nConnection: close\r\n\r\n");
                    std::string chunk(1 << 20, 'b');
                    for (std::uint64_t sent = 0; sent < bulkBytes_; sent += chunk.size()) {
                        sendAll(client, sent + chunk.size() <= bulkBytes_ ? chunk : chunk.substr(0, bulkBytes_ - sent));
                    }
                } else if (!head.empty()) {
                    sendAll(client, small);
                }
            } catch (const std::runtime_error&) {
            }
            // If the peer goes away mid-send, sendAll throws; the error is dropped and the socket
            // is closed all the same.
            close(client);
        }
    }

    std::uint64_t bulkBytes_;
    cpu_set_t cores_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<std::thread> threads_;
};

struct Proxy {
    std::string name;
    int port = 0; // 0: no proxy, straight to the origin
    // The process id used for CPU time, pinning and memory; it is 0 when there is no process to
    // measure.
    int pid = 0;
};

// Straight to the origin, the request line carries only the path; through a proxy, it names the
// origin in full and adds the token header.
std::string requestFor(const Proxy& proxy, int originPort, const std::string& path) {
    if (proxy.port == 0) {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n\r\n";
    }
    return "GET http://127.0.0.1:" + std::to_string(originPort) + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(originPort) + "\r\nx-kestro-proxy-token: " + token + "\r\n\r\n";
}

struct RateResult {
    double requestsPerSecond = 0;
    double p50Milliseconds = 0;
    double p99Milliseconds = 0;
    // The proxy's processor time (user and system) per request: what it costs
    // whatever else runs on the machine.
    double cpuMicrosecondsPerRequest = 0;
};

// User and system time of a process so far, in seconds.
double processorSeconds(int pid) {
    // Reads the stat file whole; a process that is gone gives empty text and a result of 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t at = text.rfind(')'); // the name may hold spaces
    if (at == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    // Skips ") " so that fields[0] is the state field.
    std::size_t start = at + 2;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // utime and stime are the 14th and 15th fields; fields[0] is the 3rd.
    if (fields.size() < 13) {
        return 0;
    }
    // Converts clock ticks to seconds; for example, 250 + 50 ticks at 100 ticks per second is 3 s.
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

// The cores from first up to (not including) last.
cpu_set_t coreRange(int first, int last) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // For example, coreRange(8, 16) holds cores 8 to 15.
    for (int core = first; core < last; ++core) {
        CPU_SET(core, &set);
    }
    return set;
}

std::string coreList(int first, int last) {
    // Gives the same range in taskset's form: coreList(8, 16) is "8-15".
    return std::to_string(first) + "-" + std::to_string(last - 1);
}

// Every thread of the process, those it starts later included.
void pinProcess(int pid, const cpu_set_t& cores) {
    // Each entry under task is a thread id, and the dot entries are skipped; a process that has
    // exited leaves nothing to pin.
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(folder.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                sched_setaffinity(std::atoi(entry->d_name), sizeof cores, &cores);
            }
        }
        closedir(tasks);
    }
}

double wrkMilliseconds(const std::string& text) {
    // stod reads the leading number and ignores the unit, so "850.00us" gives 0.85 ms and "1.20s"
    // gives 1200 ms; us and ms are checked before the bare seconds case.
    double value = std::stod(text);
    if (text.find("us") != std::string::npos) {
        return value / 1000;
    }
    if (text.find("ms") != std::string::npos) {
        return value;
    }
    return value * 1000; // seconds
}

struct LoadGenerator {
    std::string cores; // taskset's list
    int threads = 1;
    int seconds = 3;
};

// wrk with a new connection for each request ("Connection: close"); through a
// proxy the request line names the origin and carries the token.
RateResult measureRequestRate(const Proxy& proxy, int originPort, const LoadGenerator& load,
                              const TemporaryDirectory& folder) {
    const std::string origin = "127.0.0.1:" + std::to_string(originPort);
    // Each peer gets its own Lua script, named after it, which sets the method and headers wrk
    // sends.
    const std::string script = folder.file(proxy.name + ".lua");
    {
        std::ofstream lua(script);
        lua << "wrk.method = \"GET\"\n";
        lua << "wrk.headers[\"Host\"] = \"" << origin << "\"\n";
        lua << "wrk.headers[\"Connection\"] = \"close\"\n";
        // Through a proxy the path is the absolute origin URL; straight to the origin, wrk keeps
        // its default path.
        if (proxy.port != 0) {
            lua << "wrk.path = \"http://" << origin << "/\"\n";
            lua << "wrk.headers[\"x-kestro-proxy-token\"] = \"" << token << "\"\n";
        }
    }
    // wrk connects to the proxy's port, or to the origin's port when there is no proxy.
    const int target = proxy.port ? proxy.port : originPort;
    // CPU time is read on either side of the run; peers without a pid report 0.
    const double cpuBefore = proxy.pid ? processorSeconds(proxy.pid) : 0;
    ChildProcess::Options options;
    options.stderrToStdout = true;
    // taskset keeps wrk and its threads on the load cores.
    const std::string text = ChildProcess::run({"taskset", "-c", load.cores, "wrk", "--latency", "-t",
                                                std::to_string(load.threads), "-c", std::to_string(clients),
                                                "-d", std::to_string(load.seconds) + "s", "-s", script,
                                                "http://127.0.0.1:" + std::to_string(target) + "/"},
                                               options)
                                 .standardOutput;
    const double cpuUsed = proxy.pid ? processorSeconds(proxy.pid) - cpuBefore : 0;
    RateResult result;
    // Returns the token after a label, skipping spaces; a label missing from wrk's output throws
    // with the whole output.
    auto valueAfter = [&](const std::string& label) -> std::string {
        std::size_t at = text.find(label);
        if (at == std::string::npos) {
            throw std::runtime_error("wrk printed no \"" + label + "\":\n" + text);
        }
        at = text.find_first_not_of(' ', at + label.size());
        return text.substr(at, text.find_first_of(" \n", at) - at);
    };
    result.requestsPerSecond = std::stod(valueAfter("Requests/sec:"));
    // The spaces around 50% and 99% pick the lines of the latency distribution that --latency
    // prints.
    result.p50Milliseconds = wrkMilliseconds(valueAfter(" 50% "));
    result.p99Milliseconds = wrkMilliseconds(valueAfter(" 99% "));
    if (result.requestsPerSecond > 0) {
        // For example, 1.5 s of proxy time over a 3 s run at 100000 requests/s is 1.5e6 / 300000 =
        // 5 µs a request.
        result.cpuMicrosecondsPerRequest = cpuUsed * 1e6 / (result.requestsPerSecond * load.seconds);
    }
    // Socket errors and non-2xx/3xx counts are printed with the peer's name; they do not stop the
    // run.
    for (const char* trouble : {"Socket errors:", "Non-2xx or 3xx responses:"}) {
        if (std::size_t at = text.find(trouble); at != std::string::npos) {
            std::printf("  %s %s", proxy.name.c_str(), text.substr(at, text.find('\n', at) - at + 1).c_str());
        }
    }
    return result;
}

// Bytes per second of one GET /bulk.
double measureBulk(const Proxy& proxy, int originPort) {
    std::vector<char> buffer(1 << 20);
    // The connect happens before began, so only the request and response are timed.
    int fd = connectToLoopback(proxy.port ? proxy.port : originPort);
    auto began = Clock::now();
    sendAll(fd, requestFor(proxy, originPort, "/bulk"));
    std::uint64_t bytes = readResponse(fd, buffer);
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    close(fd);
    // The byte count has already reached Content-Length, or readResponse would have thrown.
    return double(bytes) / seconds;
}


// The growth of the proxy's resident memory while count connections are
// open and silent.
long measureIdleMemory(const Proxy& proxy, int count) {
    // Measures resident size before and during count silent connections; the difference in KiB is
    // the cost of holding them.
    long before = residentKilobytes(proxy.pid);
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(connectToLoopback(proxy.port));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the proxy accepts them all
    long during = residentKilobytes(proxy.pid);
    for (int fd : connections) {
        // The connections close right after the second reading, so later measurements do not carry
        // them.
        close(fd);
    }
    return during - before;
}


double median(std::vector<double> values) {
    // Sorts a copy and takes the middle element; with an even count that is the upper of the two
    // middle values, and five rounds take index 2.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    std::uint64_t bulkMiB = 1024;
    int idle = 1000;
    int rounds = 5;
    // Options come in name-value pairs; an unknown name is skipped with its value, a lone trailing
    // argument is ignored, and stol throws on a non-number.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        long value = std::stol(argv[i + 1]);
        if (option == "--seconds") {
            seconds = int(value);
        } else if (option == "--bulk-mib") {
            bulkMiB = std::uint64_t(value);
        } else if (option == "--idle") {
            idle = int(value);
        } else if (option == "--rounds") {
            rounds = int(value);
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft descriptor limit to the hard one, leaving room for the idle connections and
    // wrk's at the same time.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit); // the proxies inherit it too

    // Half the cores for the proxy being measured, the rest for wrk and the origin.
    const int cores = std::max(4, int(std::thread::hardware_concurrency()));
    // With 16 cores, the proxy gets cores 0–7, wrk and the origin get 8–15, and wrk runs 4
    // threads; fewer than four reported cores count as four.
    const cpu_set_t proxyCores = coreRange(0, cores / 2);
    LoadGenerator load{coreList(cores / 2, cores), cores / 4, seconds};
    // bulkMiB << 20 converts MiB to bytes, so the default 1024 is 1 GiB.
    FastOrigin origin(bulkMiB << 20, coreRange(cores / 2, cores));

    PrivateSessionBus bus;
    ipc::RemoteService service(Protocol::serviceName, Protocol::interface);
    Proxy ours{"KestroNetworkProxy"};
    // start replies with the port the proxy listens on.
    ours.port = int(blockOn(service.call(Protocol::start, {}))[0].asInt64());
    // Registers the origin under the benchmark's token, so proxied requests that carry it are sent
    // to FastOrigin.
    blockOn(service.call(Protocol::registerOrigin, {std::int64_t(1), token, std::string("http"),
                                                    std::string("127.0.0.1"), std::uint16_t(origin.port())}));
    // The service's pid, looked up on the bus, is used for pinning and measuring.
    ours.pid = bus.processOf(Protocol::serviceName);
    pinProcess(ours.pid, proxyCores);

    TemporaryDirectory folder("wendar-tinyproxy-");
    Proxy tiny{"tinyproxy", freeLoopbackPort()};
    // MaxClients leaves room for the idle connections plus twice wrk's, 1128 by default, and the
    // 600 s Timeout outlasts the idle phase's one-second hold.
    std::ofstream(folder.file("tinyproxy.conf"))
        << "Port " << tiny.port << "\nListen 127.0.0.1\nMaxClients " << (idle + 2 * clients)
        << "\nTimeout 600\nLogLevel Critical\nDisableViaHeader Yes\n";
    // -d keeps tinyproxy in the foreground, so the pid pinned and measured is this child's.
    ChildProcess tinyproxy({"tinyproxy", "-d", "-c", folder.file("tinyproxy.conf")});
    // Polls every 50 ms until tinyproxy accepts, with no time limit.
    while (!loopbackPortAccepts(tiny.port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tiny.pid = tinyproxy.pid();
    pinProcess(tiny.pid, proxyCores);
    // With port 0 and pid 0, requests go straight to the origin and there is no process to time.
    Proxy direct{"loopback"};

    std::printf("KestroNetworkProxyBench: wrk, %d connections on %d threads (cores %s), %d s each; proxies on cores "
                "%s; bulk %llu MiB, %d idle connections, %d rounds\n",
                clients, load.threads, load.cores.c_str(), seconds, coreList(0, cores / 2).c_str(),
                static_cast<unsigned long long>(bulkMiB), idle, rounds);
    // Warm each up, then alternate so that none gets a quieter machine.
    LoadGenerator warmUp = load;
    // A one-second warm-up of each peer; its results are discarded.
    warmUp.seconds = 1;
    measureRequestRate(ours, origin.port(), warmUp, folder);
    measureRequestRate(tiny, origin.port(), warmUp, folder);
    measureRequestRate(direct, origin.port(), warmUp, folder);
    std::vector<double> oursRate, tinyRate, directRate, oursP99, tinyP99, oursCpu, tinyCpu, oursBulk, tinyBulk,
        directBulk;
    // Each round runs all three rate tests in the same order, then their bulk transfers.
    for (int round = 0; round < rounds; ++round) {
        RateResult a = measureRequestRate(ours, origin.port(), load, folder);
        RateResult b = measureRequestRate(tiny, origin.port(), load, folder);
        RateResult c = measureRequestRate(direct, origin.port(), load, folder);
        std::printf("round %d: requests/s %.0f vs %.0f, origin alone %.0f; p99 %.2f ms vs %.2f ms; processor "
                    "%.1f us vs %.1f us a request\n",
                    round + 1, a.requestsPerSecond, b.requestsPerSecond, c.requestsPerSecond, a.p99Milliseconds,
                    b.p99Milliseconds, a.cpuMicrosecondsPerRequest, b.cpuMicrosecondsPerRequest);
        directRate.push_back(c.requestsPerSecond);
        oursRate.push_back(a.requestsPerSecond);
        tinyRate.push_back(b.requestsPerSecond);
        oursP99.push_back(a.p99Milliseconds);
        oursCpu.push_back(a.cpuMicrosecondsPerRequest);
        tinyCpu.push_back(b.cpuMicrosecondsPerRequest);
        tinyP99.push_back(b.p99Milliseconds);
        oursBulk.push_back(measureBulk(ours, origin.port()));
        tinyBulk.push_back(measureBulk(tiny, origin.port()));
        directBulk.push_back(measureBulk(direct, origin.port()));
        std::printf("round %d: bulk MiB/s %.0f vs %.0f, loopback %.0f\n", round + 1, oursBulk.back() / 1048576,
                    tinyBulk.back() / 1048576, directBulk.back() / 1048576);
    }
    // Only the two proxies are measured, since the loopback peer has no process.
    long oursIdle = measureIdleMemory(ours, idle);
    long tinyIdle = measureIdleMemory(tiny, idle);

    std::printf("\nmedians of %d rounds (KestroNetworkProxy vs tinyproxy):\n", rounds);
    std::printf("requests/s, new connection each: %.0f vs %.0f  ratio %.2f (target >= 3)\n", median(oursRate),
                median(tinyRate), median(oursRate) / median(tinyRate));
    std::printf("requests/s against the origin alone: %.0f vs %.0f  ratio %.2f (target >= 0.5)\n", median(oursRate),
                median(directRate), median(oursRate) / median(directRate));
    std::printf("processor time per request: %.1f us vs %.1f us  ratio %.2f\n", median(oursCpu), median(tinyCpu),
                median(oursCpu) / median(tinyCpu));
    std::printf("p99 latency: %.2f ms vs %.2f ms  ratio %.2f (target <= 1)\n", median(oursP99), median(tinyP99),
                median(oursP99) / median(tinyP99));
    std::printf("bulk through one connection: %.0f vs %.0f MiB/s  ratio %.2f (target >= 1.5); "
                "%.2f of plain loopback (%.0f MiB/s)\n",
                median(oursBulk) / 1048576, median(tinyBulk) / 1048576, median(oursBulk) / median(tinyBulk),
                median(oursBulk) / median(directBulk), median(directBulk) / 1048576);
    // The ratio is printed as 0 when tinyproxy's growth is not positive.
    std::printf("memory with %d idle connections: +%ld KiB vs +%ld KiB  ratio %.2f; now %ld KiB vs %ld KiB resident\n",
                idle, oursIdle, tinyIdle, tinyIdle > 0 ? double(oursIdle) / double(tinyIdle) : 0.0,
                residentKilobytes(ours.pid), residentKilobytes(tiny.pid));
    return 0;
}
