// kestroagent -- the agent that Wendar runs on a development server.
//
// Wendar uploads this one file, builds it on the server with
// `g++ -std=c++17 -O2 -o kestroagent kestroagent.cpp` (or clang++) and starts it
// in the background with no arguments, standard input from /dev/null and both
// output streams going to $HOME/.kestroagent/kestroagent.log. It therefore uses
// nothing beyond C++17, POSIX and (where present) Linux's /proc, runs one poll
// loop without threads, and must build warning-free with those flags alone.
//
// Files (all under $HOME/.kestroagent, folders mode 0700, files 0600):
//   kestroagent.sock              the socket; it appears only once the agent serves
//   kestroagent.log               the agent's own output (served as "kestroagent")
//   backends/<id>/app/            the unpacked package; BUILD and RUN run here
//   backends/<id>/backend.conf    "added_at=<ms>" and "run=<command>"; present = installed
//   backends/<id>/output.log      build output and the output of the running backend
//   backends/<id>/backend.pid     "<pid> <start time>" while the backend runs, so that a
//                                 restarted agent takes running backends over again
//   backends/<id>/app.previous/, backend.conf.previous
//                                 the former installation while an install runs; a
//                                 restarted agent puts them back if an install was cut off
//   backends/<id>/backend.was_running
//                                 present while an install of a backend that was running
//                                 goes on; a restarted agent then ends the cut-off build
//                                 and starts the former installation again
//   kestroagent.lock              locked (flock) by the agent that serves; a second exits
//   staging/                      packages being received and folders being deleted
//
// Wire protocol on each connection. The agent first sends the 4-byte header
// 00 00 00 02 (protocol 2, big-endian); after that both sides send UTF-8 lines
// ending in "\n" (a "\r" before it is dropped). Only peers of the agent's own uid
// are served; any other peer is closed at once, before the header.
//
// Commands and the lines that answer them ("all" = sent to every connection,
// otherwise only to the connection that asked):
//
//   VERSION                     AGENT_VERSION 2
//   STATUS <id>                 STATE <id> RUNNING pid=<pid> repo_ts=<ms>
//                               followed by APP_ADD <id> <port> - - for each port it listens on
//                               | STATE <id> STOPPED repo_ts=<ms>
//                               | STATE <id> NOT_INSTALLED
//   START <id>                  started: all: STATE <id> RUNNING pid=<pid> repo_ts=<ms>
//                               already running: STATE <id> RUNNING pid=<pid> repo_ts=<ms>
//                               not installed: STATE <id> NOT_INSTALLED
//                               stopping or being installed: no line now; the start
//                               happens (and is announced to all) when that ends
//                               could not start: ERROR <id> Failed to start: <reason>
//   STOP <id>                   running: all: APP_CLEAR <id>, then STATE <id> STOPPED repo_ts=<ms>
//                               once the whole process group has gone (SIGTERM, SIGKILL after 5 s)
//                               not running: STATE <id> STOPPED repo_ts=<ms> | STATE <id> NOT_INSTALLED
//   REMOVE <id>                 all: STATE <id> NOT_INSTALLED (a running backend is stopped
//                               first: all: APP_CLEAR <id>; an install in progress is
//                               cancelled: INSTALL_ERROR to its sender)
//   LOG_SUBSCRIBE <id> <n>      LOGS <id> TRUNCATED=<0|1> DATA=<base64 of the last n bytes>,
//                               then LOGS_APPEND <id> DATA=<base64> as output arrives and
//                               LOGS_RESET <id> when the log starts anew (START, REMOVE).
//                               A log that grows by more than 4 n bytes between two looks is
//                               sent afresh as LOGS <id> TRUNCATED=1 DATA=<last n bytes>.
//                               The identifier "kestroagent" is the agent's own log. A backend
//                               without a log gets an empty LOGS line and is followed anyway.
//   LOG_UNSUBSCRIBE <id>        no line (nothing on the application's side waits for one)
//   INSTALL <id> <bytes> <builds> <added-at ms>, then <builds> lines "BUILD <command>",
//     one line "RUN <command>" and exactly <bytes> package bytes (a tar archive, plain,
//     gzip, bzip2, xz or zstd):
//                               success: all: STATE <id> STOPPED repo_ts=<added-at>, then to the
//                               sender only: INSTALL_OK <id>
//                               failure: to the sender only: INSTALL_ERROR <id> <base64 of a message,
//                               a line feed and the last 4096 bytes of the build output>
//                               A running backend is stopped before its files are replaced
//                               (APP_CLEAR to all, STATE STOPPED to the other connections); if
//                               the install fails, the former installation is put back and, if it
//                               was running, started again.
//
// Pushed to every connection without a command: STATE <id> STOPPED repo_ts=<ms> (after
// APP_CLEAR <id>) when a backend ends by itself, APP_ADD <id> <port> - - and
// APP_REMOVE <id> <port> as the TCP ports that a running backend's processes listen on
// come and go (looked up about once a second).
//
// Backends run as "/bin/sh -c <run command>" in their own process group with their output
// going to their log, which each START begins anew. When the group's first process ends by itself, what it left in the group
// is ended too (SIGTERM, SIGKILL after 5 s) before STOPPED is reported. Backends keep
// running when the agent ends (SIGTERM from the install script's update); the next agent
// takes them over from their pid files.
//
// Errors: a command with a bad identifier (empty, ".", containing "/", "..", white space
// or control characters, not UTF-8, longer than 200 bytes, or -- except for the LOG_
// commands -- the reserved "kestroagent") gets ERROR <id> <message>, LOGS_ERROR <id> <message> for the LOG_ commands and
// INSTALL_ERROR <id> <base64 message> for INSTALL; a missing identifier or an unknown
// command gets "ERROR  <message>" (an empty identifier field, which the application logs
// and otherwise ignores). In replies a bad identifier is echoed with every blank, control
// or invalid byte replaced by "?". A line over 1 MiB or an INSTALL message whose framing
// is broken is answered with ERROR or INSTALL_ERROR and the connection is closed, since
// the stream can no longer be read in step (the agent ends its side after the reply and
// reads what still arrives for up to 2 s, so that the reply is not lost to a reset). The
// BUILD and RUN lines of one INSTALL may hold 1 MiB together.
//
// Bounds: a connection whose unread replies pass 64 MiB, or the one with the most when
// all together pass 128 MiB, is closed; one connection follows at most 1024 logs
// (LOGS_ERROR <id> Too many log subscriptions); a backend that is neither installed nor
// busy is forgotten after each command. Out of descriptors, the agent stops accepting
// for a moment instead of retrying at once.
//
// Backends are told apart by KESTROAGENT_BACKEND=<backend folder> in the environment of
// everything they run (build steps carry KESTROAGENT_BUILD), so that a process that left
// the group (setsid, double fork) still counts as the backend's: its ports are
// announced and STOP and REMOVE end it.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kProtocolVersion = 2;
constexpr const char* kAgentVersion = "2";
constexpr const char* kAgentLogIdentifier = "kestroagent";
constexpr size_t kMaxLineBytes = 1u << 20;
constexpr uint64_t kMaxBuildCommands = 10000;
constexpr size_t kMaxIdentifierBytes = 200;
constexpr uint64_t kDefaultLogTailBytes = 65536;
constexpr uint64_t kMaxLogTailBytes = 16u << 20;
constexpr size_t kLogChunkBytes = 256u << 10;
constexpr size_t kLogBackpressureBytes = 1u << 20;
constexpr size_t kMaxPendingOutputBytes = 64u << 20;
// All connections together; past it the connection with the most unread output goes.
constexpr size_t kMaxTotalPendingOutputBytes = 128u << 20;
// The BUILD and RUN lines of one INSTALL together.
constexpr size_t kMaxInstallCommandBytes = 1u << 20;
constexpr size_t kMaxSubscriptionsPerConnection = 1024;
// After an error reply that ends a connection: how long what the peer still sends is
// read and thrown away, so that the reply is not lost to a reset.
constexpr int64_t kDrainMillis = 2000;
// Out of descriptors: the listener is left alone this long before accept is tried again.
constexpr int64_t kAcceptBackoffMillis = 250;
// Set in the environment of every process the agent starts for a backend (and of every
// build step), so that descendants that left the process group -- setsid, double fork,
// re-parenting -- are still known as the backend's. The value is the backend's folder.
constexpr const char* kBackendMarker = "KESTROAGENT_BACKEND";
constexpr const char* kBuildMarker = "KESTROAGENT_BUILD";
constexpr size_t kInstallErrorTailBytes = 4096;
constexpr int64_t kStopGraceMillis = 5000;
constexpr int64_t kTickMillis = 200;
constexpr int64_t kPortScanMillis = 1000;

int gSignalWriteFd = -1;

// ---------------------------------------------------------------------------
// Small helpers

int64_t monotonicMillis() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void logLine(const std::string& message) {
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm parts {};
    if (gmtime_r(&now, &parts) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::string line = std::string(stamp) + " kestroagent: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string errorText(int error) { return std::strerror(error); }

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= size_t(written);
    }
    return true;
}

bool writeAll(int fd, const std::string& text) { return writeAll(fd, text.data(), text.size()); }

// Decimal with an optional sign, nothing else, fitting 64 bits.
bool parseInt64(const std::string& text, int64_t& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = uint64_t(c - '0');
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        value = int64_t(magnitude);
    } else if (magnitude == uint64_t(INT64_MAX) + 1) {
        value = INT64_MIN;
    } else {
        value = -int64_t(magnitude);
    }
    return true;
}

bool parseCount(const std::string& text, uint64_t& value) {
    int64_t parsed = 0;
    if (!parseInt64(text, parsed) || parsed < 0) return false;
    value = uint64_t(parsed);
    return true;
}

std::vector<std::string> splitFields(const std::string& text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpaceByte(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !isSpaceByte(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool startsWith(const std::string& text, const char* prefix) {
    size_t length = std::strlen(prefix);
    return text.size() >= length && text.compare(0, length, prefix) == 0;
}

std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Decodes one UTF-8 character at text[i]; false (and i unchanged) when the bytes there
// are not a complete, shortest-form, non-surrogate sequence.
bool nextCodePoint(const std::string& text, size_t& i, uint32_t& codePoint) {
    const size_t n = text.size() - i;
    const uint8_t c = uint8_t(text[i]);
    if (c < 0x80) {
        codePoint = c;
        ++i;
        return true;
    }
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        codePoint = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        codePoint = c & 0x0F;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        codePoint = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    if (n < length) return false;
    for (size_t k = 1; k < length; ++k) {
        uint8_t b = uint8_t(text[i + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    i += length;
    return true;
}

bool isControl(uint32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

bool isBlank(uint32_t c) {
    return c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Text that is always valid UTF-8 and holds no line break, so that it can travel inside
// one line: invalid bytes and control characters become "?"; tabs and (when asked) line
// feeds survive, and blanks become "?" when the text must stay one field.
std::string sanitizeText(const std::string& text, bool keepLineFeeds, bool singleField) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        uint32_t c = 0;
        if (!nextCodePoint(text, i, c)) {
            out += '?';
            ++i;
            continue;
        }
        bool keep = !isControl(c) || (c == '\t' && !singleField) || (c == '\n' && keepLineFeeds && !singleField);
        if (singleField && isBlank(c)) keep = false;
        if (keep) {
            out.append(text, start, i - start);
        } else {
            out += '?';
        }
    }
    return out;
}

std::string identifierForReply(const std::string& identifier) {
    std::string shown = sanitizeText(identifier.substr(0, kMaxIdentifierBytes), false, true);
    return shown;
}

// Identifiers become folder names and appear in lines; anything that could leave the
// backends folder or split a line is refused before any use.
bool isValidIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifierBytes) return false;
    if (identifier == "." || identifier.find("..") != std::string::npos) return false;
    if (identifier.find('/') != std::string::npos) return false;
    size_t i = 0;
    while (i < identifier.size()) {
        uint32_t c = 0;
        if (!nextCodePoint(identifier, i, c)) return false;
        if (isControl(c) || isBlank(c)) return false;
    }
    return true;
}

// Bytes at the end that begin a multi-byte character whose rest has not arrived yet;
// they are held back so that every line carries whole characters.
size_t incompleteUtf8Tail(const std::string& data) {
    const size_t n = data.size();
    for (size_t k = 1; k <= 3 && k <= n; ++k) {
        uint8_t b = uint8_t(data[n - k]);
        if ((b & 0xC0) == 0x80) continue;
        size_t expected = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return expected > k ? k : 0;
    }
    return 0;
}

size_t leadingContinuationBytes(const std::string& data) {
    size_t k = 0;
    while (k < 3 && k < data.size() && (uint8_t(data[k]) & 0xC0) == 0x80) ++k;
    return k;
}

bool readFile(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (got == 0) break;
        content.append(buffer, size_t(got));
    }
    close(fd);
    return true;
}

bool readRange(const std::string& path, uint64_t offset, size_t length, std::string& data) {
    data.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    data.resize(length);
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, &data[done], length - done, off_t(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        done += size_t(got);
    }
    close(fd);
    data.resize(done);
    return true;
}

// Written next to the target and renamed over it, so that a reader never sees half a file.
bool writeFileAtomically(const std::string& path, const std::string& content, int& error) {
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = writeAll(fd, content) && fsync(fd) == 0;
    if (!ok) error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) unlink(temporary.c_str());
    return ok;
}

void appendToFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    writeAll(fd, text);
    close(fd);
}

bool pathExists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

uint64_t fileSize(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return uint64_t(info.st_size);
}

bool makeDirectory(const std::string& path, int& error) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat info {};
    if (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    error = errno;
    return false;
}

std::vector<std::string> directoryEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return names;
    while (struct dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    return names;
}

std::string describeExit(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// ---------------------------------------------------------------------------
// Processes and ports, through /proc where the server has it

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    char state = '?';
    unsigned long long startTime = 0;
    // The value of KESTROAGENT_BACKEND or KESTROAGENT_BUILD in its environment, if any.
    std::string backendMarker;
    std::string buildMarker;
};

bool haveProc() {
    static const bool available = access("/proc/self/stat", R_OK) == 0;
    return available;
}

bool readProcessInfo(pid_t pid, ProcessInfo& info) {
    std::string text;
    if (!readFile("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    // The command name sits in parentheses and may itself hold spaces and parentheses.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string> fields = splitWords(text.substr(close + 1));
    if (fields.size() < 20) return false;
    info.pid = pid;
    info.state = fields[0].empty() ? '?' : fields[0][0];
    info.parent = pid_t(std::atol(fields[1].c_str()));
    info.group = pid_t(std::atol(fields[2].c_str()));
    info.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

bool isLive(const ProcessInfo& info) { return info.state != 'Z' && info.state != 'X' && info.state != 'x'; }

// The agent's markers in a process's environment (only readable for our own processes).
void readMarkers(ProcessInfo& info) {
    std::string environment;
    if (!readFile("/proc/" + std::to_string(info.pid) + "/environ", environment)) return;
    const std::string backendPrefix = std::string(kBackendMarker) + "=";
    const std::string buildPrefix = std::string(kBuildMarker) + "=";
    for (const std::string& entry : splitFields(environment, '\0')) {
        if (startsWith(entry, backendPrefix.c_str())) info.backendMarker = entry.substr(backendPrefix.size());
        if (startsWith(entry, buildPrefix.c_str())) info.buildMarker = entry.substr(buildPrefix.size());
    }
}

std::vector<ProcessInfo> listProcesses() {
    std::vector<ProcessInfo> processes;
    const pid_t self = getpid();
    for (const std::string& name : directoryEntries("/proc")) {
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcessInfo info;
        if (!readProcessInfo(pid_t(std::atol(name.c_str())), info)) continue;
        if (info.pid != self && isLive(info)) readMarkers(info);
        processes.push_back(info);
    }
    return processes;
}

// The live members of a backend's process group, every process that carries its marker,
// and everything they started.
std::vector<pid_t> processTree(const std::vector<ProcessInfo>& processes, pid_t group, const std::string& marker) {
    std::set<pid_t> members;
    for (const ProcessInfo& p : processes)
        if (isLive(p) && (p.group == group || (!marker.empty() && p.backendMarker == marker))) members.insert(p.pid);
    bool grew = !members.empty();
    while (grew) {
        grew = false;
        for (const ProcessInfo& p : processes) {
            if (isLive(p) && members.count(p.parent) != 0 && members.count(p.pid) == 0) {
                members.insert(p.pid);
                grew = true;
            }
        }
    }
    members.erase(getpid());
    members.erase(1);
    return std::vector<pid_t>(members.begin(), members.end());
}

// Socket inode -> port of every TCP socket in LISTEN state, IPv4 and IPv6.
std::map<unsigned long long, int> listeningSocketPorts() {
    std::map<unsigned long long, int> ports;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        if (!readFile(path, text)) continue;
        std::vector<std::string> lines = splitFields(text, '\n');
        for (size_t i = 1; i < lines.size(); ++i) {
            std::vector<std::string> fields = splitWords(lines[i]);
            if (fields.size() < 10 || fields[3] != "0A") continue;
            size_t colon = fields[1].rfind(':');
            if (colon == std::string::npos) continue;
            int port = int(std::strtol(fields[1].c_str() + colon + 1, nullptr, 16));
            unsigned long long inode = std::strtoull(fields[9].c_str(), nullptr, 10);
            if (inode != 0 && port > 0) ports[inode] = port;
        }
    }
    return ports;
}

void collectSocketInodes(pid_t pid, std::set<unsigned long long>& inodes) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& name : directoryEntries(folder)) {
        char target[128];
        ssize_t length = readlink((folder + "/" + name).c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
    }
}

// ---------------------------------------------------------------------------
// State

struct Subscription {
    uint64_t limit = kDefaultLogTailBytes;
    uint64_t offset = 0;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

enum class InputMode { Lines, InstallBuildLines, InstallRunLine, InstallPackage };

// An INSTALL message while its lines and bytes are still arriving on a connection.
struct IncomingInstall {
    std::string identifier;
    uint64_t packageSize = 0;
    uint64_t remaining = 0;
    uint64_t buildCount = 0;
    int64_t addedAtMillis = 0;
    std::vector<std::string> buildCommands;
    size_t commandBytes = 0;
    std::string runCommand;
    std::string packagePath;
    int packageFd = -1;
    int writeError = 0;
};

struct Connection {
    uint64_t id = 0;
    int fd = -1;
    std::string input;
    std::string output;
    InputMode mode = InputMode::Lines;
    IncomingInstall install;
    std::map<std::string, Subscription> subscriptions;
    // After a reply that ends the connection: what the peer still sends is read and
    // dropped until it closes too or the drain time is up.
    bool closeWhenFlushed = false;
    bool writeShut = false;
    int64_t drainDeadline = 0;
    bool closed = false;
};

// A received install on its way through stop, unpack, build and swap.
struct InstallJob {
    uint64_t connectionId = 0;
    std::string packagePath;
    uint64_t packageSize = 0;
    int64_t addedAtMillis = 0;
    std::vector<std::string> buildCommands;
    std::string runCommand;
    size_t nextBuild = 0;
    pid_t child = 0;
    bool waitingForStop = false;
    bool cancelled = false;
    bool wasRunning = false;
    bool movedPreviousFiles = false;
    bool movedPreviousConfig = false;
    bool createdNewApp = false;
    uint64_t logStartOffset = 0;
};

struct Backend {
    std::string id;
    bool installed = false;
    std::string runCommand;
    int64_t addedAtMillis = 0;

    // The running process group; pid is its leader and its group id.
    pid_t pid = 0;
    bool ownChild = false;
    bool leaderExited = false;
    unsigned long long startTime = 0;
    bool stopping = false;
    bool killSent = false;
    int64_t killDeadline = 0;
    bool reportStopped = true;
    uint64_t hideStoppedFrom = 0;

    bool startAfterStop = false;
    uint64_t startRequester = 0;
    bool removeAfterStop = false;
    bool startAfterInstall = false;

    std::set<int> ports;
    std::unique_ptr<InstallJob> install;
};

void onSignal(int number) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    if (write(gSignalWriteFd, &byte, 1) < 0) {
        // The pipe is full: a wake-up is already pending, which is all that matters.
    }
    errno = saved;
}

void resetSignalsForChild() {
    for (int number : {SIGPIPE, SIGHUP, SIGCHLD, SIGTERM, SIGINT}) signal(number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// ---------------------------------------------------------------------------

struct AgentLineFuzzer;

class Agent {
public:
    int run();

private:
    // The fuzz target of the line handling drives a connection directly, with no
    // command ever run.
    friend struct AgentLineFuzzer;
    bool mayRunCommands_ = true;

private:
    bool setUp();
    bool anotherAgentServes();
    bool createSocket();
    void recoverBackends();
    void restartAfterInterruptedInstall(Backend& b);
    void shutDown(int signalNumber);

    // Loop
    void handleSignals(bool& stop);
    void reapChildren();
    void acceptConnections();
    void readConnection(Connection& connection);
    void flushConnection(Connection& connection);
    void closeConnection(Connection& connection);
    void closeAfterReply(Connection& connection);
    void enforceOutputBound();
    void sweepConnections();
    void forgetIdleBackends();
    void endLeftoverBuilds();
    void tick(int64_t now);
    bool needsTicks() const;

    // Lines
    void sendLine(Connection& connection, const std::string& line);
    void sendLine(uint64_t connectionId, const std::string& line);
    void broadcast(const std::string& line, uint64_t except = 0);
    void processInput(Connection& connection);
    void handleLine(Connection& connection, const std::string& line);
    void handleCommand(Connection& connection, const std::string& line);
    bool checkIdentifier(Connection& connection, const std::string& identifier, const char* errorKeyword);

    // Backends
    Backend& backend(const std::string& id);
    std::string backendDirectory(const std::string& id) const { return backendsDir_ + "/" + id; }
    std::string appDirectory(const std::string& id) const { return backendDirectory(id) + "/app"; }
    std::string configPath(const std::string& id) const { return backendDirectory(id) + "/backend.conf"; }
    std::string pidPath(const std::string& id) const { return backendDirectory(id) + "/backend.pid"; }
    std::string logPath(const std::string& id) const;
    std::string buildMarker(const Backend& b) const { return std::string(kBuildMarker) + "=" + backendDirectory(b.id); }
    void loadConfig(Backend& b);
    std::string stateLine(const Backend& b) const;
    void handleStatus(Connection& connection, Backend& b);
    void handleStart(Connection& connection, Backend& b);
    void handleStop(Connection& connection, Backend& b);
    void handleRemove(Backend& b);
    void startBackend(Backend& b, uint64_t requester);
    void beginStop(Backend& b, bool reportStopped, uint64_t hideStoppedFrom);
    void onLeaderExit(Backend& b, const std::string& how);
    void checkStopped(Backend& b, int64_t now);
    void finishStop(Backend& b);
    void performRemove(Backend& b);
    void signalTree(const Backend& b, int number);
    bool leaderAlive(const Backend& b) const;
    void scanPorts();

    // Install
    void beginIncomingInstall(Connection& connection, const std::string& arguments);
    void failIncomingInstall(Connection& connection, const std::string& message);
    void discardIncomingInstall(Connection& connection);
    void finishIncomingInstall(Connection& connection);
    void installPrepare(Backend& b);
    void installNextStep(Backend& b);
    void installSucceeded(Backend& b);
    void installFailed(Backend& b, const std::string& message);

    // Children
    pid_t spawn(const std::vector<std::string>& argv, const std::string& workingDirectory, int outputFd,
                const std::string& marker, std::function<void(int)> onExit);
    void removeInBackground(const std::string& path);
    std::string trashPath();

    // Logs
    void subscribe(Connection& connection, const std::string& id, uint64_t limit);
    void sendLogTail(Connection& connection, const std::string& id, Subscription& subscription, bool truncatedAnyway);
    void followLog(Connection& connection, const std::string& id, Subscription& subscription);
    void resetLogSubscribers(const std::string& id);

    std::string home_;
    std::string root_;
    std::string backendsDir_;
    std::string stagingDir_;
    std::string socketPath_;
    int listenFd_ = -1;
    int lockFd_ = -1;
    int64_t acceptPausedUntil_ = 0;
    bool acceptStarved_ = false;
    size_t pendingOutputBytes_ = 0;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    int signalPipe_[2] = {-1, -1};
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    uint64_t nextConnectionId_ = 1;
    std::map<std::string, std::unique_ptr<Backend>> backends_;
    std::map<pid_t, std::function<void(int)>> childHandlers_;
    uint64_t stagingCounter_ = 0;
    int64_t nextPortScan_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up and shut-down

bool Agent::setUp() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        home_ = home;
    } else if (struct passwd* entry = getpwuid(getuid())) {
        home_ = entry->pw_dir;
    }
    if (home_.empty()) {
        logLine("cannot determine the home folder");
        return false;
    }
    while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
    root_ = home_ + "/.kestroagent";
    backendsDir_ = root_ + "/backends";
    stagingDir_ = root_ + "/staging";
    socketPath_ = root_ + "/kestroagent.sock";

    umask(077);
    int error = 0;
    for (const std::string& folder : {root_, backendsDir_, stagingDir_}) {
        if (!makeDirectory(folder, error)) {
            logLine("cannot create " + folder + ": " + errorText(error));
            return false;
        }
    }
    chmod(root_.c_str(), 0700);
    if (chdir(root_.c_str()) != 0) {
        logLine("cannot enter " + root_ + ": " + errorText(errno));
        return false;
    }
    // Checked before anything on disk is touched: a second agent must not tidy up
    // behind the one that is serving. The lock settles agents that start at the same
    // moment; it is held for the agent's life and never passed to a child.
    lockFd_ = open("kestroagent.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        logLine("cannot open " + root_ + "/kestroagent.lock: " + errorText(errno));
        return false;
    }
    while (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            logLine("another kestroagent already serves " + socketPath_ + "; exiting");
        } else {
            logLine("cannot lock " + root_ + "/kestroagent.lock: " + errorText(errno));
        }
        return false;
    }
    if (anotherAgentServes()) {
        logLine("another kestroagent already serves " + socketPath_ + "; exiting");
        return false;
    }

    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        logLine("cannot create the signal pipe: " + errorText(errno));
        return false;
    }
    for (int fd : pipeFds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    signalPipe_[0] = pipeFds[0];
    signalPipe_[1] = pipeFds[1];
    gSignalWriteFd = signalPipe_[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGCHLD, SIGTERM, SIGINT}) sigaction(number, &action, nullptr);

#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    // Processes that a backend leaves behind become ours rather than init's, so that they
    // are reaped even on servers (containers) whose first process never reaps.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
#endif

    for (const std::string& name : directoryEntries(stagingDir_)) removeInBackground(stagingDir_ + "/" + name);
    recoverBackends();
    return createSocket();
}

// Sockets are bound and probed under relative names (the agent works in its own folder)
// because an absolute path under a long home folder may not fit into sun_path.
bool Agent::anotherAgentServes() {
    struct stat existing {};
    if (lstat("kestroagent.sock", &existing) != 0) return false;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "kestroagent.sock", sizeof "kestroagent.sock");
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool serving = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return serving;
}

bool Agent::createSocket() {
    const std::string finalName = "kestroagent.sock";
    const std::string temporaryName = "kestroagent.sock." + std::to_string(getpid());
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    unlink(finalName.c_str());

    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        logLine("cannot create a socket: " + errorText(errno));
        return false;
    }
    std::memcpy(address.sun_path, temporaryName.c_str(), temporaryName.size() + 1);
    unlink(temporaryName.c_str());
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(temporaryName.c_str(), 0600) != 0 || listen(listenFd_, 64) != 0) {
        logLine("cannot listen on " + socketPath_ + ": " + errorText(errno));
        unlink(temporaryName.c_str());
        return false;
    }
    // The socket appears under its real name only once it accepts connections: its
    // presence is what tells the install script that the agent is up.
    if (rename(temporaryName.c_str(), finalName.c_str()) != 0) {
        logLine("cannot create " + socketPath_ + ": " + errorText(errno));
        unlink(temporaryName.c_str());
        return false;
    }
    struct stat info {};
    if (stat(finalName.c_str(), &info) == 0) {
        socketDevice_ = info.st_dev;
        socketInode_ = info.st_ino;
    }
    return true;
}

// Build steps of an install that a killed agent left behind would go on running in a
// folder that is about to be put aside; they are ended before anything is restored.
void Agent::endLeftoverBuilds() {
    if (!haveProc()) return;
    const std::string prefix = backendsDir_ + "/";
    std::set<pid_t> groups;
    for (const ProcessInfo& p : listProcesses()) {
        if (!isLive(p) || !startsWith(p.buildMarker, prefix.c_str())) continue;
        logLine("ending process " + std::to_string(p.pid) + " of an interrupted install");
        kill(p.pid, SIGKILL);
        if (p.group == p.pid) groups.insert(p.group);
    }
    for (pid_t group : groups) kill(-group, SIGKILL);
}

void Agent::recoverBackends() {
    endLeftoverBuilds();
    for (const std::string& id : directoryEntries(backendsDir_)) {
        if (!isValidIdentifier(id) || id == kAgentLogIdentifier) continue;
        const std::string folder = backendDirectory(id);
        const bool restartAfterInstall = pathExists(folder + "/backend.was_running");
        // An install that was cut off left the former installation aside: put it back.
        if (pathExists(folder + "/app.previous")) {
            if (pathExists(appDirectory(id))) {
                std::string trash = trashPath();
                if (rename(appDirectory(id).c_str(), trash.c_str()) == 0) removeInBackground(trash);
            }
            if (rename((folder + "/app.previous").c_str(), appDirectory(id).c_str()) == 0)
                logLine("restored the previous installation of " + id + " after an interrupted install");
        }
        if (pathExists(folder + "/backend.conf.previous"))
            rename((folder + "/backend.conf.previous").c_str(), configPath(id).c_str());

        std::string pidText;
        if (!readFile(pidPath(id), pidText)) {
            if (restartAfterInstall) restartAfterInterruptedInstall(backend(id));
            continue;
        }
        Backend& b = backend(id);
        std::vector<std::string> words = splitWords(pidText);
        int64_t pid = 0;
        int64_t start = 0;
        bool adopted = false;
        if (words.size() >= 2 && parseInt64(words[0], pid) && parseInt64(words[1], start) && pid > 1) {
            b.pid = pid_t(pid);
            b.startTime = (unsigned long long)start;
            b.ownChild = false;
            adopted = leaderAlive(b);
        }
        if (adopted) {
            logLine("took over running backend " + id + " (pid " + std::to_string(b.pid) + ")");
        } else {
            b.pid = 0;
            unlink(pidPath(id).c_str());
        }
        if (restartAfterInstall) restartAfterInterruptedInstall(b);
    }
}

// What a failed install does: the backend that ran before it runs again.
void Agent::restartAfterInterruptedInstall(Backend& b) {
    unlink((backendDirectory(b.id) + "/backend.was_running").c_str());
    if (b.pid != 0 || !b.installed) return;
    logLine("starting " + b.id + " again after an interrupted install");
    startBackend(b, 0);
}

void Agent::shutDown(int signalNumber) {
    logLine("exiting on signal " + std::to_string(signalNumber) + "; running backends keep running");
    // Installs cannot be resumed by the next agent; it restores what they moved aside.
    for (auto& entry : backends_) {
        if (entry.second->install && entry.second->install->child > 0) kill(-entry.second->install->child, SIGKILL);
    }
    struct stat info {};
    if (stat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ && info.st_ino == socketInode_)
        unlink(socketPath_.c_str());
}

int Agent::run() {
    if (!setUp()) return 1;
    logLine("started (protocol " + std::to_string(kProtocolVersion) + ", pid " + std::to_string(getpid()) +
            "), listening on " + socketPath_);

    int64_t nextTick = monotonicMillis() + kTickMillis;
    while (true) {
        std::vector<struct pollfd> fds;
        fds.push_back({signalPipe_[0], POLLIN, 0});
        const int64_t before = monotonicMillis();
        const bool acceptPaused = before < acceptPausedUntil_;
        // A negative descriptor is skipped by poll: the listener rests while descriptors are short.
        fds.push_back({acceptPaused ? -1 : listenFd_, POLLIN, 0});
        std::vector<Connection*> polled;
        for (auto& entry : connections_) {
            Connection& c = *entry.second;
            if (c.closed) continue;
            short events = POLLIN;
            if (!c.output.empty()) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            polled.push_back(&c);
        }
        int timeout = -1;
        if (needsTicks()) timeout = int(std::max<int64_t>(0, nextTick - before));
        if (acceptPaused) {
            int untilResume = int(acceptPausedUntil_ - before);
            timeout = timeout < 0 ? untilResume : std::min(timeout, untilResume);
        }
        int ready = poll(fds.data(), nfds_t(fds.size()), timeout);
        if (ready < 0 && errno != EINTR) {
            logLine("poll failed: " + errorText(errno));
            return 1;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN) {
                bool stop = false;
                handleSignals(stop);
                if (stop) return 0;
            }
            if (fds[1].revents & POLLIN) acceptConnections();
            for (size_t i = 0; i < polled.size(); ++i) {
                Connection& c = *polled[i];
                short revents = fds[i + 2].revents;
                if (c.closed) continue;
                if (revents & (POLLIN | POLLHUP | POLLERR)) readConnection(c);
                if (!c.closed && (revents & POLLOUT)) flushConnection(c);
            }
        }
        int64_t now = monotonicMillis();
        if (now >= nextTick) {
            tick(now);
            nextTick = now + kTickMillis;
        } else if (!needsTicks()) {
            nextTick = now + kTickMillis;
        }
        sweepConnections();
        forgetIdleBackends();
    }
}

void Agent::handleSignals(bool& stop) {
    unsigned char numbers[64];
    ssize_t got = 0;
    bool child = false;
    while ((got = read(signalPipe_[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (numbers[i] == SIGCHLD) {
                child = true;
            } else if (numbers[i] == SIGTERM || numbers[i] == SIGINT) {
                shutDown(numbers[i]);
                stop = true;
                return;
            }
        }
    }
    if (child) reapChildren();
}

void Agent::reapChildren() {
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto found = childHandlers_.find(pid);
        if (found == childHandlers_.end()) continue;  // a left-over process that came to us
        std::function<void(int)> handler = std::move(found->second);
        childHandlers_.erase(found);
        handler(status);
    }
}

// ---------------------------------------------------------------------------
// Connections

void Agent::acceptConnections() {
    while (true) {
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection stays queued and keeps the listener readable:
                // polling it now would only spin. Try again after a pause.
                if (!acceptStarved_) logLine("cannot accept connections: " + errorText(errno) + "; retrying");
                acceptStarved_ = true;
                acceptPausedUntil_ = monotonicMillis() + kAcceptBackoffMillis;
            }
            return;
        }
        if (acceptStarved_) logLine("accepting connections again");
        acceptStarved_ = false;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        uid_t peerUid = uid_t(-1);
#if defined(SO_PEERCRED)
        struct ucred credentials {};
        socklen_t length = sizeof credentials;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) peerUid = credentials.uid;
#else
        gid_t peerGid = 0;
        if (getpeereid(fd, &peerUid, &peerGid) != 0) peerUid = uid_t(-1);
#endif
        if (peerUid != getuid()) {
            logLine("refused a connection from uid " + std::to_string((long long)(int)peerUid));
            close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = nextConnectionId_++;
        connection->fd = fd;
        const char header[4] = {char((kProtocolVersion >> 24) & 0xFF), char((kProtocolVersion >> 16) & 0xFF),
                                char((kProtocolVersion >> 8) & 0xFF), char(kProtocolVersion & 0xFF)};
        connection->output.assign(header, sizeof header);
        pendingOutputBytes_ += sizeof header;
        Connection& c = *connection;
        connections_[c.id] = std::move(connection);
        logLine("connection " + std::to_string(c.id) + " opened");
        flushConnection(c);
    }
}

void Agent::readConnection(Connection& c) {
    char buffer[65536];
    if (c.closeWhenFlushed) {
        for (int round = 0; round < 16 && !c.closed; ++round) {
            ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got <= 0) closeConnection(c);
        }
        return;
    }
    // A bounded number of reads per round, so that one sender of a large package does
    // not hold up the other connections.
    for (int round = 0; round < 16 && !c.closed && !c.closeWhenFlushed; ++round) {
        ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(c);
            return;
        }
        if (got == 0) {
            closeConnection(c);
            return;
        }
        c.input.append(buffer, size_t(got));
        processInput(c);
    }
}

void Agent::flushConnection(Connection& c) {
    while (!c.output.empty() && !c.closed) {
        ssize_t sent = send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) closeConnection(c);
            return;
        }
        c.output.erase(0, size_t(sent));
        pendingOutputBytes_ -= size_t(sent);
    }
    if (c.output.empty() && c.closeWhenFlushed && !c.writeShut && !c.closed) {
        // The peer sees the end of the stream after the reply; closing only once it has
        // stopped sending keeps unread input from turning the close into a reset that
        // could discard the reply.
        shutdown(c.fd, SHUT_WR);
        c.writeShut = true;
    }
}

void Agent::closeAfterReply(Connection& c) {
    c.closeWhenFlushed = true;
    c.drainDeadline = monotonicMillis() + kDrainMillis;
    flushConnection(c);
}

void Agent::closeConnection(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    discardIncomingInstall(c);
    pendingOutputBytes_ -= c.output.size();
    std::string().swap(c.output);
    c.subscriptions.clear();
    close(c.fd);
    c.fd = -1;
    logLine("connection " + std::to_string(c.id) + " closed");
}

// Backends that exist only because someone asked about them keep nothing: a stream of
// requests for unknown identifiers must not grow the agent.
void Agent::forgetIdleBackends() {
    for (auto it = backends_.begin(); it != backends_.end();) {
        const Backend& b = *it->second;
        bool idle = !b.installed && b.pid == 0 && !b.install && !b.startAfterStop && !b.removeAfterStop &&
                    !b.startAfterInstall;
        if (idle) {
            it = backends_.erase(it);
        } else {
            ++it;
        }
    }
}

void Agent::sweepConnections() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->closed) {
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Agent::sendLine(Connection& c, const std::string& line) {
    if (c.closed || c.closeWhenFlushed) return;
    c.output += line;
    c.output += '\n';
    pendingOutputBytes_ += line.size() + 1;
    if (c.output.size() > kMaxPendingOutputBytes) {
        logLine("connection " + std::to_string(c.id) + " does not read its replies; closing it");
        closeConnection(c);
        return;
    }
    flushConnection(c);
    enforceOutputBound();
}

// Many connections that each stay under their own bound must not add up without one:
// the connections with the most unread output go first.
void Agent::enforceOutputBound() {
    while (pendingOutputBytes_ > kMaxTotalPendingOutputBytes) {
        Connection* largest = nullptr;
        for (auto& entry : connections_) {
            Connection& candidate = *entry.second;
            if (!candidate.closed && (largest == nullptr || candidate.output.size() > largest->output.size()))
                largest = &candidate;
        }
        if (largest == nullptr || largest->output.empty()) return;
        logLine("connection " + std::to_string(largest->id) + " does not read its replies; closing it");
        closeConnection(*largest);
    }
}

void Agent::sendLine(uint64_t connectionId, const std::string& line) {
    auto found = connections_.find(connectionId);
    if (found != connections_.end()) sendLine(*found->second, line);
}

void Agent::broadcast(const std::string& line, uint64_t except) {
    for (auto& entry : connections_)
        if (entry.first != except) sendLine(*entry.second, line);
}

void Agent::processInput(Connection& c) {
    size_t position = 0;
    while (!c.closed && !c.closeWhenFlushed && position < c.input.size()) {
        if (c.mode == InputMode::InstallPackage) {
            IncomingInstall& install = c.install;
            size_t take = size_t(std::min<uint64_t>(install.remaining, c.input.size() - position));
            if (install.packageFd >= 0 && install.writeError == 0 &&
                !writeAll(install.packageFd, c.input.data() + position, take))
                install.writeError = errno != 0 ? errno : EIO;
            position += take;
            install.remaining -= take;
            if (install.remaining == 0) finishIncomingInstall(c);
            continue;
        }
        size_t end = c.input.find('\n', position);
        // The limit holds whether or not the line's end has arrived yet.
        const size_t lineLength = (end == std::string::npos ? c.input.size() : end) - position;
        if (end == std::string::npos || lineLength > kMaxLineBytes) {
            if (lineLength > kMaxLineBytes) {
                if (c.mode == InputMode::Lines) {
                    sendLine(c, "ERROR  Line too long");
                    closeAfterReply(c);
                } else {
                    failIncomingInstall(c, "Malformed INSTALL message: line too long");
                }
            }
            break;
        }
        std::string line = c.input.substr(position, end - position);
        position = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        handleLine(c, line);
    }
    if (c.closed || c.closeWhenFlushed) {
        c.input.clear();
    } else {
        c.input.erase(0, position);
    }
}

void Agent::handleLine(Connection& c, const std::string& line) {
    switch (c.mode) {
    case InputMode::InstallBuildLines:
        if (!startsWith(line, "BUILD ")) {
            failIncomingInstall(c, "Malformed INSTALL message: expected a BUILD line");
            return;
        }
        c.install.commandBytes += line.size();
        if (c.install.commandBytes > kMaxInstallCommandBytes) {
            failIncomingInstall(c, "Malformed INSTALL message: the commands are too long");
            return;
        }
        c.install.buildCommands.push_back(line.substr(6));
        if (c.install.buildCommands.size() == c.install.buildCount) c.mode = InputMode::InstallRunLine;
        return;
    case InputMode::InstallRunLine:
        if (!startsWith(line, "RUN ")) {
            failIncomingInstall(c, "Malformed INSTALL message: expected a RUN line");
            return;
        }
        c.install.commandBytes += line.size();
        if (c.install.commandBytes > kMaxInstallCommandBytes) {
            failIncomingInstall(c, "Malformed INSTALL message: the commands are too long");
            return;
        }
        c.install.runCommand = line.substr(4);
        if (c.install.packageSize == 0) {
            finishIncomingInstall(c);
        } else {
            c.mode = InputMode::InstallPackage;
        }
        return;
    case InputMode::InstallPackage:
    case InputMode::Lines:
        handleCommand(c, line);
        return;
    }
}

bool Agent::checkIdentifier(Connection& c, const std::string& identifier, const char* errorKeyword) {
    if (identifier.empty()) {
        sendLine(c, std::string(errorKeyword) + "  Missing backend identifier");
        return false;
    }
    if (!isValidIdentifier(identifier)) {
        sendLine(c, std::string(errorKeyword) + " " + identifierForReply(identifier) + " Invalid backend identifier");
        return false;
    }
    return true;
}

void Agent::handleCommand(Connection& c, const std::string& line) {
    if (line.empty()) return;
    size_t space = line.find(' ');
    const std::string keyword = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);

    if (keyword == "VERSION") {
        sendLine(c, std::string("AGENT_VERSION ") + kAgentVersion);
        return;
    }
    if (keyword == "INSTALL") {
        beginIncomingInstall(c, rest);
        return;
    }
    if (keyword == "LOG_SUBSCRIBE" || keyword == "LOG_UNSUBSCRIBE") {
        std::vector<std::string> fields = splitFields(rest, ' ');
        const std::string& id = fields[0];
        if (!checkIdentifier(c, id, "LOGS_ERROR")) return;
        if (keyword == "LOG_UNSUBSCRIBE") {
            c.subscriptions.erase(id);
            return;
        }
        uint64_t limit = kDefaultLogTailBytes;
        if (fields.size() > 2 || (fields.size() == 2 && (!parseCount(fields[1], limit) || limit == 0))) {
            sendLine(c, "LOGS_ERROR " + id + " Malformed LOG_SUBSCRIBE command");
            return;
        }
        if (c.subscriptions.count(id) == 0 && c.subscriptions.size() >= kMaxSubscriptionsPerConnection) {
            sendLine(c, "LOGS_ERROR " + id + " Too many log subscriptions");
            return;
        }
        subscribe(c, id, std::min(limit, kMaxLogTailBytes));
        return;
    }
    if (keyword == "START" || keyword == "STOP" || keyword == "STATUS" || keyword == "REMOVE") {
        if (!checkIdentifier(c, rest, "ERROR")) return;
        if (rest == kAgentLogIdentifier) {
            sendLine(c, "ERROR " + rest + " The identifier kestroagent is reserved for the agent");
            return;
        }
        Backend& b = backend(rest);
        if (keyword == "STATUS") {
            handleStatus(c, b);
        } else if (keyword == "START") {
            logLine("connection " + std::to_string(c.id) + ": START " + b.id);
            handleStart(c, b);
        } else if (keyword == "STOP") {
            logLine("connection " + std::to_string(c.id) + ": STOP " + b.id);
            handleStop(c, b);
        } else {
            logLine("connection " + std::to_string(c.id) + ": REMOVE " + b.id);
            handleRemove(b);
        }
        return;
    }
    sendLine(c, "ERROR  Unknown command '" + sanitizeText(keyword.substr(0, 64), false, true) + "'");
}

// ---------------------------------------------------------------------------
// Backends

Backend& Agent::backend(const std::string& id) {
    auto found = backends_.find(id);
    if (found != backends_.end()) return *found->second;
    auto created = std::make_unique<Backend>();
    created->id = id;
    Backend& b = *created;
    backends_[id] = std::move(created);
    loadConfig(b);
    return b;
}

std::string Agent::logPath(const std::string& id) const {
    if (id == kAgentLogIdentifier) return root_ + "/kestroagent.log";
    return backendDirectory(id) + "/output.log";
}

void Agent::loadConfig(Backend& b) {
    b.installed = false;
    b.runCommand.clear();
    b.addedAtMillis = 0;
    std::string text;
    if (!readFile(configPath(b.id), text)) return;
    bool haveAddedAt = false;
    bool haveRun = false;
    for (const std::string& line : splitFields(text, '\n')) {
        if (startsWith(line, "added_at=")) haveAddedAt = parseInt64(line.substr(9), b.addedAtMillis);
        if (startsWith(line, "run=")) {
            b.runCommand = line.substr(4);
            haveRun = true;
        }
    }
    b.installed = haveAddedAt && haveRun;
}

std::string Agent::stateLine(const Backend& b) const {
    const std::string timestamp = b.installed ? " repo_ts=" + std::to_string(b.addedAtMillis) : std::string();
    if (b.pid != 0) return "STATE " + b.id + " RUNNING pid=" + std::to_string(b.pid) + timestamp;
    if (b.installed) return "STATE " + b.id + " STOPPED" + timestamp;
    return "STATE " + b.id + " NOT_INSTALLED";
}

void Agent::handleStatus(Connection& c, Backend& b) {
    sendLine(c, stateLine(b));
    if (b.pid != 0 && !b.stopping)
        for (int port : b.ports) sendLine(c, "APP_ADD " + b.id + " " + std::to_string(port) + " - -");
}

void Agent::handleStart(Connection& c, Backend& b) {
    if (b.install) {
        b.startAfterInstall = true;
        return;
    }
    if (b.pid != 0 && b.stopping) {
        b.startAfterStop = true;
        b.startRequester = c.id;
        return;
    }
    startBackend(b, c.id);
}

void Agent::startBackend(Backend& b, uint64_t requester) {
    if (b.pid != 0) {
        sendLine(requester, stateLine(b));
        return;
    }
    if (!b.installed) {
        if (requester != 0) {
            sendLine(requester, stateLine(b));
        } else {
            broadcast(stateLine(b));
        }
        return;
    }
    const std::string log = logPath(b.id);
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
        std::string line = "ERROR " + b.id + " Failed to start: cannot open " + log + ": " + errorText(errno);
        requester != 0 ? sendLine(requester, line) : broadcast(line);
        return;
    }
    resetLogSubscribers(b.id);
    Backend* target = &b;
    pid_t pid = spawn({"/bin/sh", "-c", b.runCommand}, appDirectory(b.id), logFd,
                      std::string(kBackendMarker) + "=" + backendDirectory(b.id), [this, target](int status) {
                          target->leaderExited = true;
                          onLeaderExit(*target, describeExit(status));
                      });
    int spawnError = errno;
    close(logFd);
    if (pid < 0) {
        std::string line = "ERROR " + b.id + " Failed to start: " + errorText(spawnError);
        requester != 0 ? sendLine(requester, line) : broadcast(line);
        return;
    }
    b.pid = pid;
    b.ownChild = true;
    b.leaderExited = false;
    b.stopping = false;
    b.killSent = false;
    b.ports.clear();
    ProcessInfo info;
    b.startTime = haveProc() && readProcessInfo(pid, info) ? info.startTime : 0;
    int error = 0;
    if (!writeFileAtomically(pidPath(b.id), std::to_string(pid) + " " + std::to_string(b.startTime) + "\n", error))
        logLine("cannot record the pid of " + b.id + ": " + errorText(error));
    logLine("started " + b.id + " (pid " + std::to_string(pid) + ")");
    broadcast(stateLine(b));
    nextPortScan_ = monotonicMillis() + kTickMillis;
}

void Agent::handleStop(Connection& c, Backend& b) {
    b.startAfterInstall = false;
    b.startAfterStop = false;
    if (b.install || b.pid == 0) {
        sendLine(c, stateLine(b));
        return;
    }
    if (b.stopping) {
        // A stop that the agent began for a removal reports nothing by itself; this one must.
        b.reportStopped = true;
        b.hideStoppedFrom = 0;
        return;
    }
    beginStop(b, true, 0);
}

void Agent::handleRemove(Backend& b) {
    b.startAfterInstall = false;
    b.startAfterStop = false;
    if (b.install) {
        b.install->cancelled = true;
        if (b.install->child > 0) kill(-b.install->child, SIGKILL);
        return;  // the install ends with INSTALL_ERROR and then removes the backend
    }
    if (b.pid != 0) {
        b.removeAfterStop = true;
        if (!b.stopping) beginStop(b, false, 0);
        return;
    }
    performRemove(b);
}

void Agent::beginStop(Backend& b, bool reportStopped, uint64_t hideStoppedFrom) {
    b.stopping = true;
    b.reportStopped = reportStopped;
    b.hideStoppedFrom = hideStoppedFrom;
    b.killSent = false;
    b.killDeadline = monotonicMillis() + kStopGraceMillis;
    signalTree(b, SIGTERM);
    checkStopped(b, monotonicMillis());
}

void Agent::onLeaderExit(Backend& b, const std::string& how) {
    if (b.pid == 0) return;
    logLine("backend " + b.id + " (pid " + std::to_string(b.pid) + ") ended: " + how);
    if (!b.stopping) {
        // It ended by itself: whatever it left behind in its group goes too, so that
        // nothing keeps serving its ports after it is reported stopped.
        b.stopping = true;
        b.reportStopped = true;
        b.hideStoppedFrom = 0;
        b.killSent = false;
        b.killDeadline = monotonicMillis() + kStopGraceMillis;
        signalTree(b, SIGTERM);
    }
    checkStopped(b, monotonicMillis());
}

bool Agent::leaderAlive(const Backend& b) const {
    if (b.pid == 0) return false;
    if (b.ownChild) return !b.leaderExited;
    if (haveProc()) {
        ProcessInfo info;
        return readProcessInfo(b.pid, info) && isLive(info) && info.startTime == b.startTime;
    }
    return kill(b.pid, 0) == 0 || errno == EPERM;
}

void Agent::signalTree(const Backend& b, int number) {
    if (b.pid <= 1) return;
    if (haveProc()) {
        for (pid_t pid : processTree(listProcesses(), b.pid, backendDirectory(b.id))) kill(pid, number);
    }
    kill(-b.pid, number);
}

void Agent::checkStopped(Backend& b, int64_t now) {
    if (b.pid == 0 || !b.stopping) return;
    bool remaining = leaderAlive(b);
    if (!remaining) {
        if (haveProc()) {
            remaining = !processTree(listProcesses(), b.pid, backendDirectory(b.id)).empty();
        } else {
            remaining = kill(-b.pid, 0) == 0 || errno == EPERM;
        }
    }
    if (remaining) {
        if (!b.killSent && now >= b.killDeadline) {
            logLine("backend " + b.id + " did not end within the grace period; killing it");
            signalTree(b, SIGKILL);
            b.killSent = true;
        }
        return;
    }
    finishStop(b);
}

void Agent::finishStop(Backend& b) {
    b.pid = 0;
    b.stopping = false;
    b.leaderExited = false;
    b.ports.clear();
    unlink(pidPath(b.id).c_str());
    logLine("backend " + b.id + " stopped");
    broadcast("APP_CLEAR " + b.id);
    if (b.reportStopped) broadcast(stateLine(b), b.hideStoppedFrom);

    if (b.install && b.install->waitingForStop) {
        b.install->waitingForStop = false;
        installPrepare(b);
    } else if (b.removeAfterStop) {
        b.removeAfterStop = false;
        b.startAfterStop = false;
        performRemove(b);
    } else if (b.startAfterStop) {
        b.startAfterStop = false;
        startBackend(b, b.startRequester);
    }
}

void Agent::performRemove(Backend& b) {
    const std::string folder = backendDirectory(b.id);
    if (pathExists(folder)) {
        std::string trash = trashPath();
        if (rename(folder.c_str(), trash.c_str()) != 0) {
            std::string line = "ERROR " + b.id + " Could not remove the backend: " + errorText(errno);
            logLine(line.substr(6));
            broadcast(line);
            return;
        }
        removeInBackground(trash);
    }
    b.installed = false;
    b.runCommand.clear();
    b.addedAtMillis = 0;
    b.ports.clear();
    logLine("removed " + b.id);
    resetLogSubscribers(b.id);
    broadcast(stateLine(b));
}

void Agent::scanPorts() {
    if (!haveProc()) return;
    bool anyRunning = false;
    for (auto& entry : backends_)
        if (entry.second->pid != 0 && !entry.second->stopping) anyRunning = true;
    if (!anyRunning) return;
    std::vector<ProcessInfo> processes = listProcesses();
    std::map<unsigned long long, int> listening = listeningSocketPorts();
    for (auto& entry : backends_) {
        Backend& b = *entry.second;
        if (b.pid == 0 || b.stopping) continue;
        std::set<unsigned long long> inodes;
        for (pid_t pid : processTree(processes, b.pid, backendDirectory(b.id))) collectSocketInodes(pid, inodes);
        std::set<int> ports;
        for (unsigned long long inode : inodes) {
            auto found = listening.find(inode);
            if (found != listening.end()) ports.insert(found->second);
        }
        for (int port : b.ports)
            if (ports.count(port) == 0) broadcast("APP_REMOVE " + b.id + " " + std::to_string(port));
        for (int port : ports)
            if (b.ports.count(port) == 0) broadcast("APP_ADD " + b.id + " " + std::to_string(port) + " - -");
        b.ports = ports;
    }
}

bool Agent::needsTicks() const {
    for (const auto& entry : connections_)
        if (!entry.second->subscriptions.empty() || entry.second->closeWhenFlushed) return true;
    for (const auto& entry : backends_)
        if (entry.second->pid != 0) return true;
    return false;
}

void Agent::tick(int64_t now) {
    for (auto& entry : backends_) {
        Backend& b = *entry.second;
        if (b.pid == 0) continue;
        if (b.stopping) {
            checkStopped(b, now);
        } else if (!b.ownChild && !leaderAlive(b)) {
            onLeaderExit(b, "it is gone");
        }
    }
    if (now >= nextPortScan_) {
        scanPorts();
        nextPortScan_ = now + kPortScanMillis;
    }
    for (auto& entry : connections_) {
        Connection& c = *entry.second;
        if (c.closeWhenFlushed && !c.closed && now >= c.drainDeadline) closeConnection(c);
        for (auto& subscription : c.subscriptions) {
            if (c.closed) break;
            followLog(c, subscription.first, subscription.second);
        }
    }
}

// ---------------------------------------------------------------------------
// Install

void Agent::beginIncomingInstall(Connection& c, const std::string& arguments) {
    IncomingInstall install;
    std::vector<std::string> fields = splitFields(arguments, ' ');
    install.identifier = fields[0];
    c.install = install;
    if (fields.size() != 4 || !parseCount(fields[1], c.install.packageSize) ||
        !parseCount(fields[2], c.install.buildCount) || !parseInt64(fields[3], c.install.addedAtMillis) ||
        c.install.buildCount > kMaxBuildCommands) {
        failIncomingInstall(c, "Malformed INSTALL header");
        return;
    }
    c.install.remaining = c.install.packageSize;
    c.install.packagePath = stagingDir_ + "/" + std::to_string(getpid()) + "-" + std::to_string(++stagingCounter_) + ".pkg";
    c.install.packageFd = open(c.install.packagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (c.install.packageFd < 0) c.install.writeError = errno;
    if (isValidIdentifier(c.install.identifier))
        logLine("connection " + std::to_string(c.id) + ": receiving INSTALL " + c.install.identifier + " (" +
                std::to_string(c.install.packageSize) + " bytes, " + std::to_string(c.install.buildCount) +
                " build commands)");
    if (c.install.buildCount > 0) {
        c.mode = InputMode::InstallBuildLines;
    } else {
        c.mode = InputMode::InstallRunLine;
    }
}

void Agent::failIncomingInstall(Connection& c, const std::string& message) {
    const std::string id = identifierForReply(c.install.identifier);
    logLine("connection " + std::to_string(c.id) + ": " + message + "; closing it");
    discardIncomingInstall(c);
    sendLine(c, "INSTALL_ERROR " + id + " " + base64Encode(message));
    // Without intact framing the rest of the stream cannot be told apart from commands.
    closeAfterReply(c);
}

void Agent::discardIncomingInstall(Connection& c) {
    if (c.install.packageFd >= 0) {
        close(c.install.packageFd);
        unlink(c.install.packagePath.c_str());
    }
    c.install = IncomingInstall();
    c.mode = InputMode::Lines;
}

void Agent::finishIncomingInstall(Connection& c) {
    IncomingInstall install = std::move(c.install);
    c.install = IncomingInstall();
    c.mode = InputMode::Lines;
    int closeError = 0;
    if (install.packageFd >= 0 && close(install.packageFd) != 0) closeError = errno;
    if (install.writeError == 0) install.writeError = closeError;

    std::string error;
    if (install.identifier.empty() || !isValidIdentifier(install.identifier)) {
        error = "Invalid backend identifier";
    } else if (install.identifier == kAgentLogIdentifier) {
        error = "The identifier kestroagent is reserved for the agent";
    } else if (install.writeError != 0) {
        error = "Could not store the package: " + errorText(install.writeError);
    } else if (backend(install.identifier).install) {
        error = "An install of " + install.identifier + " is already in progress";
    }
    if (!error.empty()) {
        if (install.packageFd >= 0) unlink(install.packagePath.c_str());
        logLine("INSTALL " + identifierForReply(install.identifier) + " refused: " + error);
        sendLine(c, "INSTALL_ERROR " + identifierForReply(install.identifier) + " " + base64Encode(error));
        return;
    }

    Backend& b = backend(install.identifier);
    auto job = std::make_unique<InstallJob>();
    job->connectionId = c.id;
    job->packagePath = install.packagePath;
    job->packageSize = install.packageSize;
    job->addedAtMillis = install.addedAtMillis;
    job->buildCommands = std::move(install.buildCommands);
    job->runCommand = install.runCommand;
    job->wasRunning = b.pid != 0;
    if (job->wasRunning) {
        // Should this agent be killed during the install, the next one restarts it.
        int error = 0;
        if (!writeFileAtomically(backendDirectory(b.id) + "/backend.was_running", "\n", error))
            logLine("cannot record that " + b.id + " was running: " + errorText(error));
    }
    b.install = std::move(job);
    logLine("installing " + b.id);
    if (b.pid != 0) {
        // Its files are about to be replaced. The sender stays "installing" until the
        // install ends; everyone else learns at once that it stopped.
        b.install->waitingForStop = true;
        b.startAfterStop = false;
        b.removeAfterStop = false;  // the install replaces the files a pending removal would delete
        if (!b.stopping) {
            beginStop(b, true, c.id);
        } else {
            b.reportStopped = true;
            b.hideStoppedFrom = c.id;
        }
        return;
    }
    installPrepare(b);
}

void Agent::installPrepare(Backend& b) {
    InstallJob& job = *b.install;
    if (job.cancelled) {
        installFailed(b, "Install cancelled because the backend was removed");
        return;
    }
    const std::string folder = backendDirectory(b.id);
    const std::string app = appDirectory(b.id);
    int error = 0;
    if (!makeDirectory(folder, error)) {
        installFailed(b, "Could not create " + folder + ": " + errorText(error));
        return;
    }
    // The former installation waits beside the new one until the build has succeeded,
    // so that a failed install loses nothing. Building in the final place keeps absolute
    // paths that build tools write (virtual environments, caches) valid.
    const std::string previousApp = folder + "/app.previous";
    const std::string previousConfig = folder + "/backend.conf.previous";
    if (pathExists(previousApp)) {
        std::string trash = trashPath();
        if (rename(previousApp.c_str(), trash.c_str()) == 0) removeInBackground(trash);
    }
    if (pathExists(app)) {
        if (rename(app.c_str(), previousApp.c_str()) != 0) {
            installFailed(b, "Could not move the former installation aside: " + errorText(errno));
            return;
        }
        job.movedPreviousFiles = true;
    }
    if (pathExists(configPath(b.id))) {
        if (rename(configPath(b.id).c_str(), previousConfig.c_str()) != 0) {
            installFailed(b, "Could not move the former configuration aside: " + errorText(errno));
            return;
        }
        job.movedPreviousConfig = true;
    }
    if (!makeDirectory(app, error)) {
        installFailed(b, "Could not create " + app + ": " + errorText(error));
        return;
    }
    job.createdNewApp = true;
    const std::string log = logPath(b.id);
    job.logStartOffset = fileSize(log);
    appendToFile(log, "kestroagent: installing " + b.id + " (" + std::to_string(job.packageSize) + " bytes, " +
                          std::to_string(job.buildCommands.size()) + " build commands)\n");
    if (job.packageSize == 0) {
        installNextStep(b);
        return;
    }

    // The server's tar unpacks; the compression is named explicitly because not every
    // tar recognises it by itself.
    std::string magic;
    readRange(job.packagePath, 0, 6, magic);
    std::vector<std::string> argv = {"tar", "-x"};
    if (magic.size() >= 2 && uint8_t(magic[0]) == 0x1F && uint8_t(magic[1]) == 0x8B) {
        argv.push_back("-z");
    } else if (magic.size() >= 3 && magic.compare(0, 3, "BZh") == 0) {
        argv.push_back("-j");
    } else if (magic.size() >= 6 && magic.compare(0, 6, std::string("\xFD" "7zXZ\0", 6)) == 0) {
        argv.push_back("-J");
    } else if (magic.size() >= 4 && magic.compare(0, 4, "\x28\xB5\x2F\xFD") == 0) {
        argv.push_back("--zstd");
    }
    for (const char* argument : {"-o", "-f"}) argv.push_back(argument);
    argv.push_back(job.packagePath);
    argv.push_back("-C");
    argv.push_back(app);
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Backend* target = &b;
    job.child = spawn(argv, app, logFd, buildMarker(b), [this, target](int status) {
        target->install->child = 0;
        if (target->install->cancelled) {
            installFailed(*target, "Install cancelled because the backend was removed");
        } else if (!exitedCleanly(status)) {
            installFailed(*target, "Could not unpack the package (tar " + describeExit(status) + ")");
        } else {
            installNextStep(*target);
        }
    });
    int spawnError = errno;
    if (logFd >= 0) close(logFd);
    if (job.child < 0) {
        job.child = 0;
        installFailed(b, "Could not run tar: " + errorText(spawnError));
    }
}

void Agent::installNextStep(Backend& b) {
    InstallJob& job = *b.install;
    if (job.cancelled) {
        installFailed(b, "Install cancelled because the backend was removed");
        return;
    }
    if (job.nextBuild >= job.buildCommands.size()) {
        installSucceeded(b);
        return;
    }
    const size_t number = job.nextBuild + 1;
    const std::string command = job.buildCommands[job.nextBuild];
    const std::string log = logPath(b.id);
    appendToFile(log, "$ " + command + "\n");
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Backend* target = &b;
    job.child = spawn({"/bin/sh", "-c", command}, appDirectory(b.id), logFd, buildMarker(b),
                      [this, target, number, command](int status) {
                          InstallJob& running = *target->install;
                          running.child = 0;
                          if (running.cancelled) {
                              installFailed(*target, "Install cancelled because the backend was removed");
                          } else if (!exitedCleanly(status)) {
                              installFailed(*target, "Build command " + std::to_string(number) + " of " +
                                                         std::to_string(running.buildCommands.size()) +
                                                         " failed (" + describeExit(status) + "): " + command);
                          } else {
                              running.nextBuild++;
                              installNextStep(*target);
                          }
                      });
    int spawnError = errno;
    if (logFd >= 0) close(logFd);
    if (job.child < 0) {
        job.child = 0;
        installFailed(b, "Could not run build command " + std::to_string(number) + ": " + errorText(spawnError));
    }
}

void Agent::installSucceeded(Backend& b) {
    std::unique_ptr<InstallJob> job = std::move(b.install);
    const std::string folder = backendDirectory(b.id);
    int error = 0;
    const std::string config = "added_at=" + std::to_string(job->addedAtMillis) + "\nrun=" + job->runCommand + "\n";
    if (!writeFileAtomically(configPath(b.id), config, error)) {
        b.install = std::move(job);
        installFailed(b, "Could not record the installation: " + errorText(error));
        return;
    }
    if (job->movedPreviousFiles) {
        std::string trash = trashPath();
        if (rename((folder + "/app.previous").c_str(), trash.c_str()) == 0) removeInBackground(trash);
    }
    if (job->movedPreviousConfig) unlink((folder + "/backend.conf.previous").c_str());
    unlink((folder + "/backend.was_running").c_str());
    unlink(job->packagePath.c_str());
    b.installed = true;
    b.runCommand = job->runCommand;
    b.addedAtMillis = job->addedAtMillis;
    appendToFile(logPath(b.id), "kestroagent: installed " + b.id + "\n");
    logLine("installed " + b.id);
    broadcast(stateLine(b));
    sendLine(job->connectionId, "INSTALL_OK " + b.id);
    if (b.startAfterInstall) {
        b.startAfterInstall = false;
        startBackend(b, 0);
    }
}

void Agent::installFailed(Backend& b, const std::string& message) {
    std::unique_ptr<InstallJob> job = std::move(b.install);
    const std::string folder = backendDirectory(b.id);
    const std::string log = logPath(b.id);
    appendToFile(log, "kestroagent: install failed: " + message + "\n");

    std::string tail;
    uint64_t size = fileSize(log);
    uint64_t start = std::min(size, job->logStartOffset);
    if (size - start > kInstallErrorTailBytes) start = size - kInstallErrorTailBytes;
    readRange(log, start, size_t(size - start), tail);
    if (start > job->logStartOffset) tail.erase(0, leadingContinuationBytes(tail));

    // Put the former installation back as it was.
    if (job->createdNewApp) {
        std::string trash = trashPath();
        if (rename(appDirectory(b.id).c_str(), trash.c_str()) == 0) removeInBackground(trash);
    }
    if (job->movedPreviousFiles) rename((folder + "/app.previous").c_str(), appDirectory(b.id).c_str());
    if (job->movedPreviousConfig) rename((folder + "/backend.conf.previous").c_str(), configPath(b.id).c_str());
    unlink((folder + "/backend.was_running").c_str());
    unlink(job->packagePath.c_str());
    loadConfig(b);

    logLine("install of " + b.id + " failed: " + message);
    std::string text = message;
    if (!tail.empty()) text += "\n" + tail;
    sendLine(job->connectionId, "INSTALL_ERROR " + b.id + " " + base64Encode(sanitizeText(text, true, false)));

    if (job->cancelled) {
        performRemove(b);
        return;
    }
    if (job->wasRunning || b.startAfterInstall) {
        b.startAfterInstall = false;
        startBackend(b, 0);
    }
}

// ---------------------------------------------------------------------------
// Children

pid_t Agent::spawn(const std::vector<std::string>& argv, const std::string& workingDirectory, int outputFd,
                   const std::string& marker, std::function<void(int)> onExit) {
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    const std::string enterError = "kestroagent: cannot enter " + workingDirectory + ": ";
    const std::string execError = "kestroagent: cannot run " + argv[0] + ": ";
    if (!mayRunCommands_) {
        errno = EPERM;
        return -1;
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Its own process group, so that a stop reaches everything it starts.
        setpgid(0, 0);
        resetSignalsForChild();
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0 && devNull != 0) {
            dup2(devNull, 0);
            close(devNull);
        }
        if (outputFd >= 0) {
            dup2(outputFd, 1);
            dup2(outputFd, 2);
        }
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
            std::string message = enterError + std::strerror(errno) + "\n";
            writeAll(2, message);
            _exit(126);
        }
        if (!marker.empty()) {
            size_t equals = marker.find('=');
            setenv(marker.substr(0, equals).c_str(), marker.substr(equals + 1).c_str(), 1);
        }
        execvp(arguments[0], arguments.data());
        std::string message = execError + std::strerror(errno) + "\n";
        writeAll(2, message);
        _exit(127);
    }
    setpgid(pid, pid);
    childHandlers_[pid] = std::move(onExit);
    return pid;
}

// Deleting a large tree takes a while: a child does it so that the agent keeps serving.
// The path is handed over as an argument, never as part of the shell text.
void Agent::removeInBackground(const std::string& path) {
    pid_t pid = spawn({"/bin/sh", "-c", "chmod -R u+rwx -- \"$1\" 2>/dev/null; rm -rf -- \"$1\"", "sh", path},
                      root_, -1, std::string(), [path](int status) {
                          if (!exitedCleanly(status)) logLine("could not delete " + path + " (" + describeExit(status) + ")");
                      });
    if (pid < 0) logLine("could not delete " + path + ": " + errorText(errno));
}

std::string Agent::trashPath() {
    return stagingDir_ + "/" + std::to_string(getpid()) + "-" + std::to_string(++stagingCounter_) + ".trash";
}

// ---------------------------------------------------------------------------
// Logs

void Agent::subscribe(Connection& c, const std::string& id, uint64_t limit) {
    Subscription& subscription = c.subscriptions[id];
    subscription = Subscription();
    subscription.limit = limit;
    sendLogTail(c, id, subscription, false);
}

// LOGS with the last `limit` bytes; later output follows from where it ends.
void Agent::sendLogTail(Connection& c, const std::string& id, Subscription& s, bool truncatedAnyway) {
    const std::string path = logPath(id);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        s.exists = false;
        s.offset = 0;
        sendLine(c, "LOGS " + id + " TRUNCATED=" + (truncatedAnyway ? "1" : "0") + " DATA=");
        return;
    }
    s.exists = true;
    s.device = info.st_dev;
    s.inode = info.st_ino;
    uint64_t size = uint64_t(info.st_size);
    uint64_t start = size > s.limit ? size - s.limit : 0;
    std::string data;
    readRange(path, start, size_t(size - start), data);
    size_t skip = start > 0 ? leadingContinuationBytes(data) : 0;
    size_t usable = data.size() - incompleteUtf8Tail(data);
    if (usable < skip) usable = skip;
    s.offset = start + usable;
    bool truncated = truncatedAnyway || start > 0;
    sendLine(c, "LOGS " + id + " TRUNCATED=" + (truncated ? "1" : "0") +
                    " DATA=" + base64Encode(data.substr(skip, usable - skip)));
}

void Agent::followLog(Connection& c, const std::string& id, Subscription& s) {
    const std::string path = logPath(id);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (s.exists || s.offset > 0) sendLine(c, "LOGS_RESET " + id);
        s.exists = false;
        s.offset = 0;
        return;
    }
    bool replaced = s.exists && (info.st_dev != s.device || info.st_ino != s.inode);
    uint64_t size = uint64_t(info.st_size);
    if (replaced || size < s.offset) {
        sendLine(c, "LOGS_RESET " + id);
        s.offset = 0;
    }
    s.exists = true;
    s.device = info.st_dev;
    s.inode = info.st_ino;
    if (size <= s.offset || c.output.size() > kLogBackpressureBytes) return;
    if (size - s.offset > 4 * s.limit) {
        // Far behind (a very chatty backend or a slow reader): start again from the tail
        // instead of streaming everything the application would cut off anyway.
        sendLogTail(c, id, s, true);
        return;
    }
    std::string data;
    readRange(path, s.offset, size_t(std::min<uint64_t>(size - s.offset, kLogChunkBytes)), data);
    size_t usable = data.size() - incompleteUtf8Tail(data);
    if (usable == 0) return;
    s.offset += usable;
    data.resize(usable);
    sendLine(c, "LOGS_APPEND " + id + " DATA=" + base64Encode(data));
}

void Agent::resetLogSubscribers(const std::string& id) {
    for (auto& entry : connections_) {
        Connection& c = *entry.second;
        auto found = c.subscriptions.find(id);
        if (found == c.subscriptions.end()) continue;
        sendLine(c, "LOGS_RESET " + id);
        found->second.offset = 0;
        found->second.exists = false;
    }
}

}  // namespace

#ifndef KESTROAGENT_WITHOUT_MAIN
int main() {
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // Leave the terminal and session of whoever started us; once the remote command
    // that ran the install script ends, nothing may take the agent down with it.
    if (setsid() < 0) {
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid > 0) _exit(0);
        setsid();
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Agent agent;
    return agent.run();
}
#endif
