// Drives the real kestroagent, built from resources/kestroagent.cpp, over its unix socket:
// started the way the install script starts it (HOME set, no standard input, output to
// $HOME/.kestroagent/kestroagent.log), each test with a home folder of its own.

#include "tests/support/FileContents.h"
#include "tests/support/FreePort.h"
#include "tests/support/ProcessStatus.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so that each helper program runs with this test process's own
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wendar::test::addressSanitized;
using wendar::test::cpuTicks;
using wendar::test::fileContents;
using wendar::test::freeLoopbackPort;
using wendar::test::loopbackPortAccepts;
using wendar::test::processAlive;
using wendar::test::statusKilobytes;
using wendar::test::waitFor;

// Waits only guard against a hung agent; they are not performance limits.
constexpr auto kPatience = 30s;

// A kestroagent in WENDAR_BIN_DIR wins when that file exists. Otherwise the path compiled in as
// KESTROAGENT_EXECUTABLE is used without checking it.
std::string agentExecutable() {
    if (const char* bin = std::getenv("WENDAR_BIN_DIR")) {
        fs::path candidate = fs::path(bin) / "kestroagent";
        if (fs::exists(candidate)) return candidate.string();
    }
    return KESTROAGENT_EXECUTABLE;
}

// The same lookup for the agent's source file, which only the compile test needs.
std::string agentSource() {
    if (const char* source = std::getenv("WENDAR_SOURCE_DIR")) {
        fs::path candidate = fs::path(source) / "resources" / "kestroagent.cpp";
        if (fs::exists(candidate)) return candidate.string();
    }
    return KESTROAGENT_SOURCE;
}

// Standard padded base64, used to build the expected INSTALL_ERROR replies. Each full group of
// three bytes becomes four characters: e.g. "abc" = 0x616263 splits into the indices 24, 22, 9 and
// 35, which gives "YWJj".
std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The condition i + 2 < size limits the loop to complete groups; the one or two bytes left
    // over are handled after it.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {alphabet[n >> 18 & 63], alphabet[n >> 12 & 63], alphabet[n >> 6 & 63], alphabet[n & 63]};
    }
    // With one byte left, its 8 bits fill the first character and two bits of the second, and two
    // '=' pad the group to four characters.
    if (bytes.size() - i == 1) {
        unsigned n = (unsigned char)bytes[i] << 16;
        out += {alphabet[n >> 18 & 63], alphabet[n >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {alphabet[n >> 18 & 63], alphabet[n >> 12 & 63], alphabet[n >> 6 & 63], '='};
    }
    return out;
}

// Accumulates 6 bits per character and emits a byte whenever 8 are ready. The first '=' ends the
// input. Any other character outside the alphabet, a line feed included, throws.
std::string base64Decode(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') break;
        else throw std::runtime_error("not base64: " + text);
        // Only the low bits still owed are read out below, so older bits left higher up in the
        // unsigned buffer never matter.
        buffer = buffer << 6 | unsigned(value);
        bits += 6;
        if (bits >= 8) {
            // E.g. after "YW" 12 bits are held: 8 of them go out as 'a' (0x61) and 4 stay for the
            // next character.
            bits -= 8;
            out += char(buffer >> bits & 0xFF);
        }
    }
    return out;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test; an empty
// prefix always matches.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Expects text to start with prefix and drops prefix.size() characters without checking that it
// does. substr throws std::out_of_range when text is shorter than the prefix.
std::string afterPrefix(const std::string& text, const std::string& prefix) { return text.substr(prefix.size()); }

// Binary mode writes the bytes unchanged and replaces any existing file.
void writeFileText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Runs a program without a shell; returns its exit status and its standard error.
int runProgram(const std::vector<std::string>& argv, std::string* errorOutput = nullptr) {
    // Standard output goes to /dev/null and standard error into this pipe, so only the error text
    // is collected.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child gets the pipe's write end as descriptor 2 and drops its copy of the read end. The
    // reader below then sees end of file once every write end is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would never see end of file.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        throw std::runtime_error("cannot run " + argv[0]);
    }
    std::string err;
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) err.append(buffer, size_t(got));
    close(pipeFds[0]);
    int status = 0;
    // The child is reaped only after the pipe is drained, so a program that writes more than a
    // pipe holds cannot block on a full pipe.
    waitpid(pid, &status, 0);
    if (errorOutput) *errorOutput = err;
    // A program ended by a signal is reported as 128 plus the signal number, e.g. 137 for SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool programExists(const std::string& name) {
    // The name goes in as $1 instead of being spliced into the script, so it needs no quoting.
    // command -v succeeds only when the shell can find the name.
    return runProgram({"sh", "-c", "command -v \"$1\" >/dev/null", "sh", name}) == 0;
}

// Whether pid is one of the processes this test started: the agent, its builds and
// backends and whatever those left behind in sessions of their own all carry
// HOME=<the test's home> from the agent's start, and no other process has that
// folder, which only this test made. Never this test's own process nor init.
bool startedFor(pid_t pid, const std::string& home) {
    // Checked first, so that neither this test nor init is ever reported as started here, even if
    // their environment matched.
    if (pid <= 1 || pid == getpid())
        return false;
    // Framed by NULs on both sides, so that HOME=/tmp/x does not match HOME=/tmp/xy or an entry
    // that merely ends in the marker.
    const std::string marker = std::string(1, '\0') + "HOME=" + home + std::string(1, '\0');
    // NUL-separated, each entry ending in one.
    const std::string environment =
        std::string(1, '\0') + fileContents("/proc/" + std::to_string(pid) + "/environ");
    return environment.find(marker) != std::string::npos;
}

// Kills what this test started.
void killProcessesStartedFor(const std::string& home) {
    // Scans every /proc entry; only names made of digits alone are processes.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        // SIGKILL cannot be caught, so backends that ignore SIGTERM are ended too.
        if (startedFor(pid, home))
            kill(pid, SIGKILL);
    }
}

// The pid that a line announces after prefix, or none when the line does not
// start with it or goes on with anything but a pid.
std::optional<pid_t> pidAfter(const std::string& line, const std::string& prefix) {
    if (!startsWith(line, prefix))
        return std::nullopt;
    // Takes the characters up to the next space, or up to the end of the line: find returns npos
    // there and substr clamps the length. E.g. "STATE web RUNNING pid=4242 repo_ts=5" with that
    // prefix gives "4242".
    const std::string digits = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    // At most nine digits keeps stoi within the range of int. Pids 0 and 1 are refused below, as
    // startedFor refuses them too.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const pid_t pid = std::stoi(digits);
    return pid > 1 ? std::optional<pid_t>(pid) : std::nullopt;
}

// A line-oriented client of the agent's socket.
class AgentClient {
public:
    // Connects and reads the four big-endian header bytes the agent sends first. If fewer arrive,
    // header_ stays 0, which the check in connectClient then reports.
    explicit AgentClient(const std::string& socketPath) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most sun_path minus one bytes; the zeroed address supplies the terminating
        // NUL.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + socketPath + ": " + std::strerror(errno));
        std::string header = readBytes(4);
        if (header.size() == 4)
            header_ = uint32_t((unsigned char)header[0]) << 24 | uint32_t((unsigned char)header[1]) << 16 |
                      uint32_t((unsigned char)header[2]) << 8 | uint32_t((unsigned char)header[3]);
    }
    ~AgentClient() { close(fd_); }
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    uint32_t header() const { return header_; }

    // Loops until every byte is out, because send may take only part of them. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE, so the test throws instead of dying.
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) throw std::runtime_error("send failed");
            done += size_t(sent);
        }
    }

    // One byte per write with a pause, so that the agent sees them one read at a time.
    void sendByteByByte(const std::string& bytes) {
        for (char c : bytes) {
            send(std::string(1, c));
            // The 1 ms pause makes it likely, though not certain, that each byte reaches the agent
            // in a read of its own.
            std::this_thread::sleep_for(1ms);
        }
    }

    // The next line, or nothing when none arrives within the wait or the agent closed.
    std::optional<std::string> nextLine(std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)) {
        // Lines already buffered are served before polling, so lines that came in one recv are
        // handed out one at a time. A trailing fragment without its line feed is never returned.
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                // Every returned line is kept, so that failure messages can show everything
                // received so far.
                history_.push_back(line);
                return line;
            }
            // Checked only after the buffer, so lines that arrived before the close are still
            // delivered.
            if (closed_) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            // fill may return early, after one chunk or an interrupted poll, so the loop works out
            // the time left again on each pass.
            fill(int(left.count()));
        }
    }

    // The first line that starts with the prefix; the lines before it stay in history().
    std::string waitFor(const std::string& prefix) {
        // Lines that do not match are consumed and skipped. On a timeout or a close the test
        // records a failure and gets an empty string, which some callers check for.
        while (auto line = nextLine()) {
            if (startsWith(*line, prefix)) return *line;
        }
        ADD_FAILURE() << "no line starting with '" << prefix << "' arrived; lines so far:\n" << historyText();
        return std::string();
    }

    // Every line that arrives within the wait.
    std::vector<std::string> linesWithin(std::chrono::milliseconds wait) {
        // Collects lines until the time is up or the agent closes. Used both to prove silence, as
        // an empty result, and to let pending lines settle into history.
        std::vector<std::string> lines;
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            auto line = nextLine(left);
            if (!line) break;
            lines.push_back(*line);
        }
        return lines;
    }

    // Polls in 100 ms steps until recv reports an end or an error; bytes that arrive meanwhile
    // stay in the buffer.
    bool closedByAgent() {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) fill(100);
        return closed_;
    }

    // The error of the read that ended the stream: 0 for an orderly end.
    int readError() const { return readError_; }
    int fd() const { return fd_; }

    const std::vector<std::string>& history() const { return history_; }
    std::string historyText() const {
        std::string text;
        for (const auto& line : history_) text += "  " + line + "\n";
        return text;
    }

private:
    // Returns fewer than count bytes only when the stream ended first.
    std::string readBytes(size_t count) {
        while (buffer_.size() < count && !closed_) fill(int(std::chrono::milliseconds(kPatience).count()));
        std::string bytes = buffer_.substr(0, count);
        buffer_.erase(0, bytes.size());
        return bytes;
    }

    // Makes one poll and at most one recv. It returns true when bytes were added, and false on a
    // timeout, an interrupted poll or the end of the stream; only the end of the stream sets
    // closed_.
    bool fill(int timeoutMillis) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMillis) <= 0) return false;
        char chunk[65536];
        ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            closed_ = true;
            // An orderly end (recv returns 0) leaves readError_ at 0; a failed read keeps its
            // errno for readError().
            if (got < 0) readError_ = errno;
            return false;
        }
        buffer_.append(chunk, size_t(got));
        return true;
    }

    int fd_ = -1;
    // Stays 0 unless all four header bytes arrived.
    uint32_t header_ = 0;
    // Bytes received but not yet returned as lines; it may end in a partial line.
    std::string buffer_;
    // Set once recv reports an end or an error, and never cleared.
    bool closed_ = false;
    int readError_ = 0;
    // Every line handed out, in order.
    std::vector<std::string> history_;
};

// Two build commands whose outputs, run in order, make built.txt read "first" and then "second".
struct Package {
    std::string buildFirst = "echo first > built.txt";
    std::string buildSecond = "echo second >> built.txt";
};

// Each test owns an agent process, a home folder and a port. Members set in SetUp are read by the
// helpers below, and TearDown removes everything the test started.
class KestroAgentTest : public ::testing::Test {
protected:
    // Each test gets a fresh home under /tmp and a free loopback port for its backend before its
    // agent starts.
    void SetUp() override {
        char pattern[] = "/tmp/kestroagent-test-XXXXXX";
        // mkdtemp rewrites the pattern in place, so pattern then holds the name of the folder it
        // created.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        root_ = home_ + "/.kestroagent";
        socketPath_ = root_ + "/kestroagent.sock";
        port_ = freeLoopbackPort();
        startAgent();
    }

    // The agent is stopped first so it starts nothing new. Then every process still carrying this
    // home is killed, and the home is deleted with errors ignored.
    void TearDown() override {
        stopAgent();
        killProcessesStartedFor(home_);
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // As the install script does it: own folder 0700, the log truncated, no input.
    void startAgent(rlim_t descriptorLimit = 0) {
        fs::create_directories(root_);
        // Set explicitly after creating the folder, because the umask decides the mode that
        // create_directories gives it; CreatesAPrivateSocketAndFolder expects 0700.
        chmod(root_.c_str(), 0700);
        const std::string executable = agentExecutable();
        const std::string log = root_ + "/kestroagent.log";
        agentPid_ = fork();
        ASSERT_GE(agentPid_, 0);
        // In the child: everything up to execl runs between fork and exec.
        if (agentPid_ == 0) {
            setenv("HOME", home_.c_str(), 1);
            // The backends' python3 the system's, as a server's login gives it:
            // a version manager's shim first in the caller's PATH takes seconds
            // to start on a busy machine.
            setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
            // 0 keeps the inherited limit; WaitsWithoutSpinningWhileOutOfDescriptors passes a
            // small one so that the agent runs out of descriptors.
            if (descriptorLimit > 0) {
                // Sets both the soft and the hard limit, so the agent cannot raise it again.
                rlimit limit{descriptorLimit, descriptorLimit};
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            // Standard input comes from /dev/null, and standard output and error go into the
            // truncated log.
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit ends the forked copy without running the test
            // framework's exit handlers.
            _exit(127);
        }
        // The path existing as a socket shows that the agent is ready to accept; waitFor's own
        // timeout bounds the wait.
        ASSERT_TRUE(waitFor([&] {
            struct stat info {};
            return stat(socketPath_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
        })) << "the agent did not create its socket; its log:\n" << fileContents(root_ + "/kestroagent.log");
    }

    // Sends SIGTERM and waits for the agent, so it is reaped and agentPid_ cannot later name a
    // reused pid. The value -1 marks that no agent runs, which makes a second call do nothing.
    void stopAgent() {
        if (agentPid_ <= 1)
            return;
        kill(agentPid_, SIGTERM);
        int status = 0;
        waitpid(agentPid_, &status, 0);
        agentPid_ = -1;
    }

    std::unique_ptr<AgentClient> connectClient() {
        auto client = std::make_unique<AgentClient>(socketPath_);
        // Every connection to the agent must open with the header value 2.
        EXPECT_EQ(client->header(), 2u);
        return client;
    }

    // The backend program. It reads built.txt, so it runs only if the BUILD steps ran in its
    // folder. It binds the port given as its first argument, prints "serving first second on
    // <port>" and prints one line per accepted connection, giving the log tests text to wait for.
    std::string serverScript() const {
        return "import socket, sys\n"
               "port = int(sys.argv[1])\n"
               "marker = ' '.join(open('built.txt').read().split())\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', port))\n"
               "s.listen(8)\n"
               "print('serving %s on %d' % (marker, port), flush=True)\n"
               "while True:\n"
               "    c, _ = s.accept()\n"
               "    print('hello from client', flush=True)\n"
               "    c.close()\n";
    }

    // Packs server.py into a gzip tar with paths relative to '.' and returns its bytes. The folder
    // and the archive are deleted, so the backend's files can come only from the upload.
    std::string makePackage() {
        fs::path source = fs::path(home_) / "package-source";
        fs::create_directories(source);
        writeFileText(source / "server.py", serverScript());
        fs::path archive = fs::path(home_) / "package.tar.gz";
        EXPECT_EQ(runProgram({"tar", "-czf", archive.string(), "-C", source.string(), "."}), 0);
        std::string bytes = fileContents(archive);
        fs::remove_all(source);
        fs::remove(archive);
        return bytes;
    }

    // Builds the header "INSTALL <id> <package bytes> <build count> <addedAt>", one BUILD line per
    // build, one RUN line, then the raw archive with no line feed after it. E.g. two builds and a
    // 300-byte package give "INSTALL web 300 2 1700000000123".
    std::string installMessage(const std::string& id, long long addedAt, const std::vector<std::string>& builds) {
        std::string package = makePackage();
        std::string message = "INSTALL " + id + " " + std::to_string(package.size()) + " " +
                              std::to_string(builds.size()) + " " + std::to_string(addedAt) + "\n";
        for (const auto& build : builds) message += "BUILD " + build + "\n";
        message += "RUN python3 server.py " + std::to_string(port_) + "\n";
        return message + package;
    }

    void install(AgentClient& client, long long addedAt = kAddedAt) {
        client.send(installMessage("web", addedAt, {"echo first > built.txt", "echo second >> built.txt"}));
        // The agent announces the new STOPPED state, with the given timestamp, before it answers
        // the install itself.
        EXPECT_EQ(client.waitFor("STATE web "), "STATE web STOPPED repo_ts=" + std::to_string(addedAt));
        EXPECT_EQ(client.waitFor("INSTALL_"), "INSTALL_OK web");
    }

    // Starts web and returns its pid once its port has been announced.
    pid_t start(AgentClient& client) {
        client.send("START web\n");
        std::string running = client.waitFor("STATE web ");
        const std::string prefix = "STATE web RUNNING pid=";
        // pidAfter refuses anything that is not a plain pid, so a malformed line fails here
        // instead of sending a signal to some other process later.
        const std::optional<pid_t> pid = pidAfter(running, prefix);
        EXPECT_TRUE(pid) << running;
        EXPECT_EQ(running,
                  prefix + std::to_string(pid.value_or(-1)) + " repo_ts=" + std::to_string(kAddedAt));
        EXPECT_EQ(client.waitFor("APP_ADD "), appAdd());
        return pid.value_or(-1);
    }

    // Whether the backend this test's agent started as pid still runs: a number
    // that another program has taken meanwhile is not it.
    bool backendRuns(pid_t pid) const { return processAlive(pid) && startedFor(pid, home_); }

    // Kills a backend that this test's agent started, and nothing else.
    void killBackend(pid_t pid) {
        // Refuses a pid that does not carry this test's HOME, such as a number that another
        // program has taken meanwhile.
        ASSERT_TRUE(startedFor(pid, home_)) << "pid " << pid << " is none of the processes this test started";
        kill(pid, SIGKILL);
    }

    // The exact APP_ADD line the agent sends for this backend's port.
    std::string appAdd() const { return "APP_ADD web " + std::to_string(port_) + " - -"; }

    std::string backendFolder() const { return root_ + "/backends/web"; }

    // A timestamp in milliseconds that the agent echoes back as repo_ts.
    static constexpr long long kAddedAt = 1700000000123LL;

    std::string home_;
    std::string root_;
    std::string socketPath_;
    // The loopback port that the backend is told to listen on.
    int port_ = 0;
    pid_t agentPid_ = -1;
};

// The install script builds the uploaded file with nothing but these flags, and a
// warning on the user's server would end up in the build failure text.
TEST_F(KestroAgentTest, BuildsWarningFreeWithTheInstallScriptsCompileLine) {
    int compilers = 0;
    // Each compiler found on PATH must build the file silently, and at least one of them must
    // exist.
    for (const std::string compiler : {"g++", "clang++"}) {
        if (!programExists(compiler)) continue;
        ++compilers;
        std::string errors;
        const std::string output = home_ + "/kestroagent-" + compiler;
        // The compile line used by the install script must succeed and leave standard error empty.
        EXPECT_EQ(runProgram({compiler, "-std=c++17", "-O2", "-o", output, agentSource()}, &errors), 0) << errors;
        EXPECT_EQ(errors, "") << compiler;
        errors.clear();
        // -Wall -Wextra together with -fsyntax-only checks for warnings without writing a second
        // binary.
        EXPECT_EQ(runProgram({compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-fsyntax-only", agentSource()}, &errors), 0);
        EXPECT_EQ(errors, "") << compiler << " -Wall -Wextra";
    }
    EXPECT_GT(compilers, 0);
}

TEST_F(KestroAgentTest, CreatesAPrivateSocketAndFolder) {
    struct stat info {};
    ASSERT_EQ(stat(socketPath_.c_str(), &info), 0);
    // 0600 on the socket and 0700 on its folder keep other users' processes from reaching it
    // through the file system.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The script finds the agent by its name: this test's agent, whatever others run.
    EXPECT_EQ(runProgram({"sh", "-c", "pgrep -x kestroagent | grep -qx \"$1\"", "sh", std::to_string(agentPid_)}), 0)
        << "pgrep -x kestroagent does not list the agent " << agentPid_;
}

// One request and the single line expected in reply.
struct ReplyCase {
    std::string request;
    std::string reply;
};

// Commands that need no installed backend, each answered by exactly one line; the
// connection stays in step after every one of them.
TEST_F(KestroAgentTest, AnswersEveryCommandWithOneLine) {
    // Control characters, spaces and invalid bytes in an identifier come back as '?', e.g. "a\tb"
    // gives "a?b". A missing identifier leaves an empty field, hence the two spaces after ERROR.
    const std::vector<ReplyCase> cases = {
        {"VERSION\n", "AGENT_VERSION 2"},
        {"VERSION\r\n", "AGENT_VERSION 2"},
        {"STATUS web\n", "STATE web NOT_INSTALLED"},
        {"START web\n", "STATE web NOT_INSTALLED"},
        {"STOP web\n", "STATE web NOT_INSTALLED"},
        {"REMOVE web\n", "STATE web NOT_INSTALLED"},
        {"STATUS web.L1234abcd\n", "STATE web.L1234abcd NOT_INSTALLED"},
        {"START ../etc\n", "ERROR ../etc Invalid backend identifier"},
        {"REMOVE a/b\n", "ERROR a/b Invalid backend identifier"},
        {"STOP ..\n", "ERROR .. Invalid backend identifier"},
        {"STATUS .\n", "ERROR . Invalid backend identifier"},
        {"STATUS a\tb\n", "ERROR a?b Invalid backend identifier"},
        {"STATUS a b\n", "ERROR a?b Invalid backend identifier"},
        {"STATUS a\x01" "b\n", "ERROR a?b Invalid backend identifier"},
        {"STATUS \xff\xfe\n", "ERROR ?? Invalid backend identifier"},
        {"START\n", "ERROR  Missing backend identifier"},
        {"STATUS kestroagent\n", "ERROR kestroagent The identifier kestroagent is reserved for the agent"},
        {"FROB web\n", "ERROR  Unknown command 'FROB'"},
        {"LOG_SUBSCRIBE ../x 65536\n", "LOGS_ERROR ../x Invalid backend identifier"},
        {"LOG_SUBSCRIBE web abc\n", "LOGS_ERROR web Malformed LOG_SUBSCRIBE command"},
        {"LOG_SUBSCRIBE web 65536\n", "LOGS web TRUNCATED=0 DATA="},
        {"INSTALL ../x 3 0 5\nRUN true\nabc", "INSTALL_ERROR ../x " + base64Encode("Invalid backend identifier")},
        {"INSTALL kestroagent 0 0 5\nRUN true\n",
         "INSTALL_ERROR kestroagent " + base64Encode("The identifier kestroagent is reserved for the agent")},
    };
    // Each round runs on a fresh connection, once with whole writes and once with one byte per
    // write, so splits fall inside lines, inside "\r\n" and inside multi-byte characters.
    for (bool byteByByte : {false, true}) {
        auto client = connectClient();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(byteByByte ? "byte by byte: " : "whole: ") + c.request);
            byteByByte ? client->sendByteByByte(c.request) : client->send(c.request);
            // value_or gives a visible marker instead of throwing when no line comes.
            EXPECT_EQ(client->nextLine().value_or("<nothing>"), c.reply);
        }
        // A final VERSION round trip shows that no extra reply was left over from the cases.
        client->send("VERSION\n");
        EXPECT_EQ(client->nextLine().value_or("<nothing>"), "AGENT_VERSION 2");
        // Nothing unasked arrives; in particular no reply to LOG_UNSUBSCRIBE.
        client->send("LOG_UNSUBSCRIBE web\n");
        EXPECT_TRUE(client->linesWithin(600ms).empty()) << client->historyText();
    }
}

// After an INSTALL whose framing is broken the stream cannot be followed any more.
TEST_F(KestroAgentTest, ClosesTheConnectionWhenAnInstallMessageIsBroken) {
    // Each of the first four headers promises 10 package bytes. After a broken INSTALL the agent
    // must answer once and close, because it cannot know where the next command starts.
    const std::vector<ReplyCase> cases = {
        {"INSTALL web 10 1 5\nRUN true\n", "INSTALL_ERROR web " + base64Encode("Malformed INSTALL message: expected a BUILD line")},
        {"INSTALL web 10 0 5\nBUILD true\n", "INSTALL_ERROR web " + base64Encode("Malformed INSTALL message: expected a RUN line")},
        {"INSTALL web ten 0 5\n", "INSTALL_ERROR web " + base64Encode("Malformed INSTALL header")},
        {"INSTALL web 10 0\n", "INSTALL_ERROR web " + base64Encode("Malformed INSTALL header")},
        // Each line is short enough; together they are not.
        {"INSTALL web 10 600 5\nBUILD " + std::string(600 << 10, 'x') + "\nBUILD " + std::string(600 << 10, 'x') + "\n",
         "INSTALL_ERROR web " + base64Encode("Malformed INSTALL message: the commands are too long")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        // A fresh connection for each case, since each one ends closed.
        auto client = connectClient();
        client->send(c.request);
        EXPECT_EQ(client->nextLine().value_or("<nothing>"), c.reply);
        EXPECT_TRUE(client->closedByAgent());
    }
    // A new connection shows the agent still serves, and the empty staging folder shows that no
    // partial install was left behind.
    auto client = connectClient();
    client->send("STATUS web\n");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web NOT_INSTALLED");
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(root_ + "/staging"); }));
}

TEST_F(KestroAgentTest, InstallSentByteByByteUnpacksAndBuildsInOrder) {
    auto installer = connectClient();
    // A second client that sends nothing, to see which lines are broadcast to every connection.
    auto other = connectClient();
    installer->sendByteByByte(installMessage("web", kAddedAt, {"echo first > built.txt", "echo second >> built.txt"}));
    EXPECT_EQ(installer->waitFor("STATE web "), "STATE web STOPPED repo_ts=1700000000123");
    // For the sender, INSTALL_OK follows directly after the STATE line.
    EXPECT_EQ(installer->nextLine().value_or("<nothing>"), "INSTALL_OK web");
    // Everyone learns the new state; only the sender gets the install's answer.
    EXPECT_EQ(other->waitFor("STATE web "), "STATE web STOPPED repo_ts=1700000000123");
    // 400 ms of silence on the other connection shows that it gets no INSTALL_OK.
    EXPECT_TRUE(other->linesWithin(400ms).empty()) << other->historyText();

    // The builds ran in the order given, inside the unpacked app folder.
    EXPECT_EQ(fileContents(backendFolder() + "/app/built.txt"), "first\nsecond\n");
    EXPECT_TRUE(fs::exists(backendFolder() + "/app/server.py"));
    std::string log = fileContents(backendFolder() + "/output.log");
    // The output log records each build command after "$ ".
    EXPECT_NE(log.find("$ echo first > built.txt"), std::string::npos) << log;
    other->send("STATUS web\n");
    EXPECT_EQ(other->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
}

TEST_F(KestroAgentTest, StartAnnouncesPortsToEveryoneAndStopClearsThem) {
    auto first = connectClient();
    auto second = connectClient();
    install(*first);
    pid_t pid = start(*first);
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(second->waitFor("STATE web RUNNING"), "STATE web RUNNING pid=" + std::to_string(pid) + " repo_ts=1700000000123");
    EXPECT_EQ(second->waitFor("APP_ADD "), appAdd());

    // A connection that comes later learns the running state and the apps by asking.
    auto late = connectClient();
    // A connection opened later asks STATUS and gets the state followed by the current APP_ADD.
    late->send("STATUS web\n");
    EXPECT_EQ(late->nextLine().value_or("<nothing>"), "STATE web RUNNING pid=" + std::to_string(pid) + " repo_ts=1700000000123");
    EXPECT_EQ(late->nextLine().value_or("<nothing>"), appAdd());

    // Starting it again is harmless: the same process keeps running.
    late->send("START web\n");
    // START on a running backend reports the same pid again.
    EXPECT_EQ(late->nextLine().value_or("<nothing>"), "STATE web RUNNING pid=" + std::to_string(pid) + " repo_ts=1700000000123");
    EXPECT_TRUE(processAlive(pid));

    // STOP is broadcast: each client sees APP_CLEAR before the STOPPED state.
    first->send("STOP web\n");
    for (AgentClient* client : {first.get(), second.get(), late.get()}) {
        EXPECT_EQ(client->waitFor("APP_CLEAR "), "APP_CLEAR web");
        EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
    }
    // After STOP the process, its port and its pid file are all gone.
    EXPECT_FALSE(backendRuns(pid));
    EXPECT_FALSE(loopbackPortAccepts(port_));
    EXPECT_FALSE(fs::exists(backendFolder() + "/backend.pid"));
    // A second STOP is answered with the state, which is unchanged.
    first->send("STOP web\n");
    EXPECT_EQ(first->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
}

TEST_F(KestroAgentTest, AnnouncesPortsAsTheyOpenAndClose) {
    auto client = connectClient();
    // A second free port, for the short-lived listener.
    const int extra = freeLoopbackPort();
    std::string package = makePackage();
    // A shell that starts a second listener in the background (a descendant in the same
    // group) and closes it again after a while.
    const std::string run = "python3 server.py " + std::to_string(port_) +
                            " & python3 -c 'import socket,time; s=socket.socket(); s.bind((\"127.0.0.1\"," +
                            std::to_string(extra) + ")); s.listen(1); time.sleep(3)'; wait";
    // Built by hand, because this RUN line differs from the one installMessage writes.
    client->send("INSTALL web " + std::to_string(package.size()) + " 1 " + std::to_string(kAddedAt) +
                 "\nBUILD echo one > built.txt\nRUN " + run + "\n" + package);
    EXPECT_EQ(client->waitFor("INSTALL_"), "INSTALL_OK web");
    client->send("START web\n");
    client->waitFor("STATE web RUNNING");
    // The two APP_ADD lines may come in either order, so both lists are sorted before they are
    // compared.
    std::vector<std::string> added = {client->waitFor("APP_ADD "), client->waitFor("APP_ADD ")};
    std::sort(added.begin(), added.end());
    std::vector<std::string> expected = {appAdd(), "APP_ADD web " + std::to_string(extra) + " - -"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(added, expected);
    // The extra listener exits after 3 seconds, which the agent reports as APP_REMOVE for that
    // port alone.
    EXPECT_EQ(client->waitFor("APP_REMOVE "), "APP_REMOVE web " + std::to_string(extra));
    client->send("STATUS web\n");
    client->waitFor("STATE web RUNNING");
    // After the removal STATUS lists only the main port.
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), appAdd());
}

TEST_F(KestroAgentTest, LogsStreamOnlyToTheSubscriber) {
    auto subscriber = connectClient();
    auto bystander = connectClient();
    install(*subscriber);
    start(*subscriber);

    // The first reply carries the log so far, base64 after DATA=; later output arrives as
    // LOGS_APPEND lines.
    subscriber->send("LOG_SUBSCRIBE web 65536\n");
    std::string first = subscriber->waitFor("LOGS web ");
    ASSERT_TRUE(startsWith(first, "LOGS web TRUNCATED=0 DATA=")) << first;
    std::string text = base64Decode(afterPrefix(first, "LOGS web TRUNCATED=0 DATA="));
    // Appends decoded LOGS_APPEND chunks until wanted appears. It returns false once waitFor has
    // given up and returned an empty line.
    auto readUntil = [&](const std::string& wanted) {
        while (text.find(wanted) == std::string::npos) {
            std::string line = subscriber->waitFor("LOGS_APPEND web DATA=");
            if (line.empty()) return false;
            text += base64Decode(afterPrefix(line, "LOGS_APPEND web DATA="));
        }
        return true;
    };
    EXPECT_TRUE(readUntil("serving first second on " + std::to_string(port_))) << text;
    // Connecting makes the server print "hello from client".
    ASSERT_TRUE(loopbackPortAccepts(port_));
    EXPECT_TRUE(readUntil("hello from client")) << text;

    // A restart starts the log anew.
    subscriber->send("STOP web\n");
    subscriber->waitFor("STATE web STOPPED");
    subscriber->send("START web\n");
    // The restart sends LOGS_RESET to the subscriber before the RUNNING state; waitFor would skip
    // past the state line if the order were reversed.
    EXPECT_EQ(subscriber->waitFor("LOGS_RESET "), "LOGS_RESET web");
    subscriber->waitFor("STATE web RUNNING");
    // Cleared to match the log the agent started anew.
    text.clear();
    EXPECT_TRUE(readUntil("serving first second")) << text;

    subscriber->send("LOG_UNSUBSCRIBE web\n");
    // Lets lines already on their way before the unsubscribe arrive and be dropped.
    subscriber->linesWithin(500ms);
    ASSERT_TRUE(loopbackPortAccepts(port_));
    // The new connection makes the server log a line, yet none of it may reach the unsubscribed
    // client.
    for (const auto& line : subscriber->linesWithin(1000ms)) EXPECT_FALSE(startsWith(line, "LOGS")) << line;

    bystander->linesWithin(300ms);
    // history covers every line the bystander got over the whole test.
    for (const auto& line : bystander->history()) EXPECT_FALSE(startsWith(line, "LOGS")) << line;
}

TEST_F(KestroAgentTest, ServesItsOwnLogAsKestroagent) {
    auto client = connectClient();
    // The agent's own log is served under the reserved name kestroagent.
    client->send("LOG_SUBSCRIBE kestroagent 65536\n");
    std::string line = client->nextLine().value_or("");
    ASSERT_TRUE(startsWith(line, "LOGS kestroagent TRUNCATED=0 DATA=")) << line;
    std::string text = base64Decode(afterPrefix(line, "LOGS kestroagent TRUNCATED=0 DATA="));
    EXPECT_NE(text.find("kestroagent: started (protocol 2"), std::string::npos) << text;

    // A small limit gives the end of the log, flagged as truncated and cut at a character.
    client->send("LOG_SUBSCRIBE kestroagent 10\n");
    line = client->waitFor("LOGS kestroagent ");
    ASSERT_TRUE(startsWith(line, "LOGS kestroagent TRUNCATED=1 DATA=")) << line;
    // At most 10 bytes once decoded.
    EXPECT_LE(base64Decode(afterPrefix(line, "LOGS kestroagent TRUNCATED=1 DATA=")).size(), 10u);

    // What the agent writes next follows.
    client->send("LOG_SUBSCRIBE kestroagent 65536\n");
    client->waitFor("LOGS kestroagent ");
    // A new connection makes the agent log a line containing "opened", which must reach the
    // subscriber as LOGS_APPEND.
    auto other = connectClient();
    std::string appended;
    while (appended.find("opened") == std::string::npos) {
        std::string more = client->waitFor("LOGS_APPEND kestroagent DATA=");
        if (more.empty()) break;
        appended += base64Decode(afterPrefix(more, "LOGS_APPEND kestroagent DATA="));
    }
    EXPECT_NE(appended.find("opened"), std::string::npos) << appended;
}

TEST_F(KestroAgentTest, UnexpectedExitIsReportedAsStopped) {
    auto first = connectClient();
    auto second = connectClient();
    install(*first);
    pid_t pid = start(*first);
    // Killed outside the agent, so the agent must notice the exit itself and broadcast it.
    killBackend(pid);
    for (AgentClient* client : {first.get(), second.get()}) {
        EXPECT_EQ(client->waitFor("APP_CLEAR "), "APP_CLEAR web");
        EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
    }
    first->send("STATUS web\n");
    EXPECT_EQ(first->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
}

TEST_F(KestroAgentTest, RestartedAgentKeepsTimestampsAndTakesOverRunningBackends) {
    pid_t pid = 0;
    {
        auto client = connectClient();
        install(*client);
        pid = start(*client);
    }
    // SIGTERM goes to the agent alone; the backend keeps running.
    stopAgent();
    EXPECT_TRUE(processAlive(pid)) << "backends outlive an agent update";
    // The new agent must find the running backend with its old pid and timestamp.
    startAgent();

    auto client = connectClient();
    client->send("STATUS web\n");
    // The first look at the ports may announce them before or after this answer.
    EXPECT_EQ(client->waitFor("STATE web "), "STATE web RUNNING pid=" + std::to_string(pid) + " repo_ts=1700000000123");
    // The APP_ADD may already be in history, having come before the STATE line, or may still be on
    // its way, so history is checked again after each 100 ms read.
    EXPECT_TRUE(waitFor([&] {
        for (const auto& l : client->history())
            if (l == appAdd()) return true;
        client->linesWithin(100ms);
        return false;
    })) << client->historyText();

    client->send("STOP web\n");
    EXPECT_EQ(client->waitFor("APP_CLEAR "), "APP_CLEAR web");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
    EXPECT_FALSE(backendRuns(pid));

    // A second restart with the backend stopped must report STOPPED, not start it again, and must
    // still know the timestamp.
    client.reset();
    stopAgent();
    startAgent();
    client = connectClient();
    client->send("STATUS web\n");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
}

TEST_F(KestroAgentTest, FailedBuildKeepsThePreviousInstallation) {
    auto client = connectClient();
    install(*client);
    pid_t pid = start(*client);

    auto bystander = connectClient();
    // A newer timestamp and a build that fails with exit status 3.
    client->send(installMessage("web", 1800000000000LL, {"echo compiler exploded; exit 3"}));
    std::string reply = client->waitFor("INSTALL_");
    ASSERT_TRUE(startsWith(reply, "INSTALL_ERROR web ")) << reply;
    std::string message = base64Decode(afterPrefix(reply, "INSTALL_ERROR web "));
    // The error text names the failing command's position, its status and the command, then
    // includes its output.
    EXPECT_TRUE(startsWith(message, "Build command 1 of 1 failed (exit status 3): echo compiler exploded; exit 3\n")) << message;
    EXPECT_NE(message.find("\ncompiler exploded\n"), std::string::npos) << message;

    // The former files and timestamp are back, and what ran before runs again.
    EXPECT_EQ(fileContents(backendFolder() + "/app/built.txt"), "first\nsecond\n");
    // The old backend was stopped for the install and started again as a new process with the old
    // timestamp.
    std::string running = client->waitFor("STATE web RUNNING");
    EXPECT_TRUE(startsWith(running, "STATE web RUNNING pid=")) << running;
    EXPECT_NE(running, "STATE web RUNNING pid=" + std::to_string(pid) + " repo_ts=1700000000123");
    EXPECT_NE(running.find(" repo_ts=1700000000123"), std::string::npos);
    // The bystander sees the stop with the old timestamp, then the same RUNNING line the installer
    // got.
    EXPECT_EQ(bystander->waitFor("STATE web STOPPED"), "STATE web STOPPED repo_ts=1700000000123");
    EXPECT_EQ(bystander->waitFor("STATE web RUNNING"), running);
    EXPECT_EQ(client->waitFor("APP_ADD "), appAdd());
}

TEST_F(KestroAgentTest, ReinstallOfARunningBackendStopsItFirst) {
    auto installer = connectClient();
    auto other = connectClient();
    install(*installer);
    pid_t pid = start(*installer);
    installer->send(installMessage("web", 1800000000000LL, {"echo new > built.txt"}));
    // The sender stays "installing" until the answer; the others see the stop at once.
    EXPECT_EQ(installer->waitFor("APP_CLEAR "), "APP_CLEAR web");
    // The sender's STOPPED line already carries the new timestamp, because the sender is sent it
    // only once the install has finished.
    EXPECT_EQ(installer->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1800000000000");
    EXPECT_EQ(installer->nextLine().value_or("<nothing>"), "INSTALL_OK web");
    EXPECT_EQ(other->waitFor("APP_CLEAR "), "APP_CLEAR web");
    // The others see the stop at once with the old timestamp, then the new timestamp when the
    // install completes.
    EXPECT_EQ(other->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
    EXPECT_EQ(other->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1800000000000");
    EXPECT_FALSE(backendRuns(pid));
    EXPECT_EQ(fileContents(backendFolder() + "/app/built.txt"), "new\n");
}

TEST_F(KestroAgentTest, RemoveStopsAndDeletesTheBackend) {
    auto client = connectClient();
    install(*client);
    pid_t pid = start(*client);
    client->send("REMOVE web\n");
    EXPECT_EQ(client->waitFor("APP_CLEAR "), "APP_CLEAR web");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web NOT_INSTALLED");
    EXPECT_FALSE(backendRuns(pid));
    // REMOVE deletes the backend's folder as well as stopping it.
    EXPECT_FALSE(fs::exists(backendFolder()));
    client->send("STATUS web\n");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web NOT_INSTALLED");
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(root_ + "/staging"); }));
}

TEST_F(KestroAgentTest, RefusesPeersOfAnotherUser) {
    // Only root can become another user.
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // Open the way to the socket for everyone: only the peer check stands in the way now.
    chmod(home_.c_str(), 0711);
    chmod(root_.c_str(), 0711);
    chmod(socketPath_.c_str(), 0666);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops its supplementary groups and then becomes user and group 65534;
        // setgroups must come first, because it needs the privilege that setuid gives up.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        char byte;
        // Closed at once, without even the version header.
        _exit(read(fd, &byte, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the agent answered, 2: could not connect, 3: could not change user";
    // The agent still serves its own user afterwards.
    auto client = connectClient();
    client->send("VERSION\n");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "AGENT_VERSION 2");
}

TEST_F(KestroAgentTest, SecondAgentLeavesTheServingOneAlone) {
    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        setenv("HOME", home_.c_str(), 1);
        int out = open((home_ + "/second.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        // Started in the same home while the fixture's agent serves.
        execl(agentExecutable().c_str(), "kestroagent", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(second, &status, 0);
    // The second agent must exit with status 1 and a message instead of taking over the socket.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(fileContents(home_ + "/second.log").find("another kestroagent already serves"), std::string::npos);
    auto client = connectClient();
    client->send("VERSION\n");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "AGENT_VERSION 2");
}

// A run command that detaches its server (new session, parent gone, so it is re-parented
// to the agent) still has that server counted as the backend's: its port is announced and
// STOP ends it.
TEST_F(KestroAgentTest, DetachedProcessesStillBelongToTheirBackend) {
    auto client = connectClient();
    std::string package = makePackage();
    // setsid -f runs the server in a new session, and the shell then execs sleep, so the server is
    // no longer a child of the backend's own process.
    const std::string run = "setsid -f python3 server.py " + std::to_string(port_) + " </dev/null; exec sleep 600";
    client->send("INSTALL web " + std::to_string(package.size()) + " 1 " + std::to_string(kAddedAt) +
                 "\nBUILD echo detached > built.txt\nRUN " + run + "\n" + package);
    ASSERT_EQ(client->waitFor("INSTALL_"), "INSTALL_OK web");
    client->send("START web\n");
    client->waitFor("STATE web RUNNING");
    EXPECT_EQ(client->waitFor("APP_ADD "), appAdd());
    ASSERT_TRUE(loopbackPortAccepts(port_));

    client->send("STOP web\n");
    EXPECT_EQ(client->waitFor("APP_CLEAR "), "APP_CLEAR web");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "STATE web STOPPED repo_ts=1700000000123");
    // The server was sent its signal; on a busy machine it may take a moment to go.
    EXPECT_TRUE(waitFor([&] { return !loopbackPortAccepts(port_); })) << "the detached server outlived STOP";
}

// Two agents whose starts overlap: the first is held (by strace) between binding its socket
// and publishing it under its real name, when a second agent finds no agent serving. The
// second must leave at once instead of taking the home over, and the first then serves.
TEST_F(KestroAgentTest, AnAgentStartingWhileAnotherSetsUpLeavesAtOnce) {
    stopAgent();
    // Runs the agent with this HOME and its output in logName, behind the wrapper command given in
    // argv; the agent's path is appended last.
    auto spawn = [&](std::vector<std::string> argv, const std::string& logName) {
        argv.push_back(agentExecutable());
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", home_.c_str(), 1);
            int out = open((home_ + "/" + logName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            for (auto& word : argv) args.push_back(word.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    };
    // The system calls through which the socket can be given its real name.
    const std::string renames = "rename,renameat,renameat2";
    // strace delays each of those calls by 3000000 microseconds, three seconds, before it runs,
    // holding the first agent before its socket appears as kestroagent.sock.
    pid_t first = spawn({"strace", "-qq", "-o", "/dev/null", "-e", "trace=" + renames, "-e",
                         "inject=" + renames + ":delay_enter=3000000"},
                        "first.log");
    ASSERT_GT(first, 0);
    // Bound under a temporary name until the held rename.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& entry : fs::directory_iterator(root_))
            if (startsWith(entry.path().filename().string(), "kestroagent.sock.")) return true;
        return false;
    })) << fileContents(home_ + "/first.log");
    // At this point the socket exists only under its temporary name.
    ASSERT_FALSE(fs::exists(socketPath_));

    // The second agent runs without strace.
    pid_t second = spawn({}, "second.log");
    ASSERT_GT(second, 0);
    int status = 0;
    // The second agent must exit within waitFor's limit.
    EXPECT_TRUE(waitFor([&] { return waitpid(second, &status, WNOHANG) == second; }))
        << "a second agent runs beside the first";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_NE(fileContents(home_ + "/second.log").find("another kestroagent already serves"), std::string::npos)
        << fileContents(home_ + "/second.log");

    // Once the delay is over, the first agent publishes its socket and serves.
    ASSERT_TRUE(waitFor([&] { return fs::exists(socketPath_); }));
    {
        auto client = connectClient();
        client->send("VERSION\n");
        EXPECT_EQ(client->nextLine().value_or("<nothing>"), "AGENT_VERSION 2");
    }
    // Kills strace and the agent, both of which carry this HOME.
    killProcessesStartedFor(home_);
    waitpid(first, nullptr, 0);
    // WNOHANG returns 0 only if the second agent still runs.
    if (waitpid(second, nullptr, WNOHANG) == 0) {
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
    }
}

// Out of descriptors the agent waits instead of spinning on its listener, and accepts
// the waiting client as soon as a descriptor is free again.
TEST_F(KestroAgentTest, WaitsWithoutSpinningWhileOutOfDescriptors) {
    stopAgent();
    // A limit of 12 descriptors, few enough that the agent cannot accept some of the connections
    // below.
    startAgent(12);
    auto connectRaw = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // A connection counts as served when its four header bytes arrive within the wait.
    auto headerArrives = [](int fd, std::chrono::milliseconds wait) {
        pollfd p{fd, POLLIN, 0};
        char header[4];
        return poll(&p, 1, int(wait.count())) == 1 && recv(fd, header, sizeof header, MSG_WAITALL) == 4;
    };
    std::vector<int> served;
    int waiting = -1;
    // Connects until one connection gets no header within 5 s, with at most 12 tries.
    for (int i = 0; i < 12 && waiting < 0; ++i) {
        int fd = connectRaw();
        if (headerArrives(fd, 5s)) {
            served.push_back(fd);
        } else {
            waiting = fd;
        }
    }
    ASSERT_GE(waiting, 0) << "the agent never ran out of descriptors";
    ASSERT_FALSE(served.empty());
    // Over 2 s the agent may use less than half a second's worth of clock ticks, so it must sleep
    // instead of retrying accept in a loop.
    const long before = cpuTicks(agentPid_);
    std::this_thread::sleep_for(2s);
    const long used = cpuTicks(agentPid_) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used in 2 s while out of descriptors";

    // The waiting client is served once a descriptor is free again.
    close(served.back());
    served.pop_back();
    // Freeing one descriptor must let the agent accept the client that was waiting.
    EXPECT_TRUE(headerArrives(waiting, kPatience));
    close(waiting);
    for (int fd : served) close(fd);
}

// Clients that subscribe to a large log and never read cannot together grow the agent
// without a bound; the agent keeps serving everyone else.
TEST_F(KestroAgentTest, ClientsThatNeverReadCannotGrowTheAgentWithoutBound) {
    // AddressSanitizer keeps freed memory in quarantine: resident sizes say nothing there.
    if (addressSanitized) GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
    // A 16 MiB output log written directly, with no backend installed.
    fs::create_directories(backendFolder());
    {
        std::ofstream log(backendFolder() + "/output.log", std::ios::binary);
        std::string block(1 << 20, 'l');
        for (int i = 0; i < 16; ++i) log << block;
    }
    std::vector<std::unique_ptr<AgentClient>> idle;
    // Eight clients each ask twice for up to 16 MiB and never read: 256 MiB requested in total,
    // more than the 250 MiB peak allowed below.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connectClient());
        idle.back()->send("LOG_SUBSCRIBE web 16777216\nLOG_SUBSCRIBE web 16777216\n");
    }
    auto client = connectClient();
    client->send("VERSION\n");
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "AGENT_VERSION 2");
    // VmHWM is the peak resident size, in kB.
    EXPECT_LT(statusKilobytes(agentPid_, "VmHWM"), 250 * 1024);
    // The agent logs that it closes such a client.
    EXPECT_NE(fileContents(root_ + "/kestroagent.log").find("does not read its replies; closing it"), std::string::npos);
}

// Requests about identifiers that name no backend leave nothing behind.
TEST_F(KestroAgentTest, UnknownIdentifiersLeaveNoState) {
    // AddressSanitizer keeps freed memory in quarantine: resident sizes say nothing there.
    if (addressSanitized) GTEST_SKIP() << "memory figures are meaningless under AddressSanitizer";
    auto client = connectClient();
    client->send("VERSION\n");
    client->nextLine();
    const long before = statusKilobytes(agentPid_, "VmRSS");
    // 200000 STATUS requests for distinct unknown names, in 20 batches, with every reply read
    // before the next batch goes out.
    for (int batch = 0; batch < 20; ++batch) {
        std::string requests;
        for (int i = 0; i < 10000; ++i) requests += "STATUS unknown-" + std::to_string(batch) + "-" + std::to_string(i) + "\n";
        client->send(requests);
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(client->nextLine().has_value());
    }
    // Resident growth must stay under 16 MiB.
    EXPECT_LT(statusKilobytes(agentPid_, "VmRSS") - before, 16 * 1024);

    // Log subscriptions are state too: one connection holds a bounded number of them.
    std::string subscriptions;
    // 1025 subscriptions: the first 1024 are accepted and the last one is refused.
    for (int i = 0; i < 1025; ++i) subscriptions += "LOG_SUBSCRIBE unknown-" + std::to_string(i) + " 16\n";
    client->send(subscriptions);
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(startsWith(client->nextLine().value_or(""), "LOGS unknown-"));
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "LOGS_ERROR unknown-1024 Too many log subscriptions");
}

// An agent killed during a build: the next one ends the build and brings back what ran
// before, as a failed install does.
TEST_F(KestroAgentTest, RestartAfterAKilledInstallEndsTheBuildAndRestoresTheBackend) {
    auto client = connectClient();
    install(*client);
    pid_t before = start(*client);
    // The build writes its shell's pid to $HOME/build.pid, then execs sleep, so that the pid stays
    // the build's.
    client->send(installMessage("web", 1800000000000LL, {"echo $$ > \"$HOME/build.pid\"; exec sleep 600"}));
    // Waits for the line feed, so that atoi reads the complete number.
    ASSERT_TRUE(waitFor([&] { return fileContents(home_ + "/build.pid").find('\n') != std::string::npos; }));
    pid_t build = std::atoi(fileContents(home_ + "/build.pid").c_str());
    ASSERT_TRUE(processAlive(build));
    // The connection is closed before the agent is killed.
    client.reset();
    // SIGKILL gives the agent no chance to end the build itself.
    kill(agentPid_, SIGKILL);
    waitpid(agentPid_, nullptr, 0);
    agentPid_ = -1;
    // As the install script does before it starts an agent.
    fs::remove(socketPath_);

    startAgent();
    // The new agent must end the build left by the killed one.
    EXPECT_TRUE(waitFor([&] { return !processAlive(build); }))
        << "the build of the killed install still runs";
    // The files from the earlier install are back.
    EXPECT_EQ(fileContents(backendFolder() + "/app/built.txt"), "first\nsecond\n");
    client = connectClient();
    client->send("STATUS web\n");
    std::string state = client->waitFor("STATE web ");
    EXPECT_TRUE(startsWith(state, "STATE web RUNNING pid=")) << state;
    EXPECT_NE(state, "STATE web RUNNING pid=" + std::to_string(before) + " repo_ts=1700000000123");
    EXPECT_NE(state.find(" repo_ts=1700000000123"), std::string::npos) << state;
    EXPECT_TRUE(waitFor([&] { return loopbackPortAccepts(port_); }));
}

// The reply that ends a connection arrives, followed by an orderly end of the stream,
// even while the client is still sending.
TEST_F(KestroAgentTest, ErrorReplyArrivesBeforeAnOrderlyCloseWhileTheClientStillSends) {
    auto client = connectClient();
    // The sending runs on its own thread, so the main thread can read the reply while bytes are
    // still going out.
    std::thread sender([&] {
        // A line of 1 MiB plus one byte, with no line feed.
        client->send("STATUS " + std::string((1u << 20) + 1, 'x'));
        try {
            // All four more MiB must be taken; a failed send means the agent stopped reading
            // before the client was done.
            client->send(std::string(4u << 20, 'y'));
        } catch (const std::exception&) {
            ADD_FAILURE() << "the agent stopped taking the client's bytes before the client was done";
        }
        // Half-closes, so the agent sees the end of the client's data.
        shutdown(client->fd(), SHUT_WR);
    });
    EXPECT_EQ(client->nextLine().value_or("<nothing>"), "ERROR  Line too long");
    EXPECT_TRUE(client->closedByAgent());
    // A readError of 0 means the stream ended in an orderly end of file rather than a reset.
    EXPECT_EQ(client->readError(), 0) << std::strerror(client->readError());
    sender.join();
}

// The line limit holds also for a line whose line feed arrives with it: one
// byte over the limit is too long, the limit itself is not.
TEST_F(KestroAgentTest, ALineOverTheLimitIsTooLongEvenWithItsLineFeed) {
    struct Case {
        const char* what;
        std::size_t length;
        const char* reply;
    } cases[] = {
        {"one byte over the limit", (1u << 20) + 1, "ERROR  Line too long"},
        {"at the limit", 1u << 20, "ERROR  Unknown command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connectClient();
        // The line feed goes out in the same write as the line.
        client->send(std::string(c.length, 'x') + "\n");
        const std::string reply = client->nextLine().value_or("<nothing>");
        // starts_with, because the unknown-command reply goes on to quote the long command.
        EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
    }
}

}  // namespace
