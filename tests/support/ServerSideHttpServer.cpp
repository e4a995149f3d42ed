#include "tests/support/ServerSideHttpServer.h"

#include "tests/support/SshdServer.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace wendar::test {

namespace {

// A here-document that writes text to path exactly, whatever the text holds.
std::string writeFileCommand(const std::string& path, const std::string& text) {
    const std::string end = "WENDAR_END_OF_FILE";
    if (text.find(end) != std::string::npos) {
        throw std::invalid_argument("a server-side file holds the here-document marker");
    }
    return "cat > '" + path + "' <<'" + end + "'\n" + text + "\n" + end + "\n" + "truncate -s -1 '" + path + "'\n";
}

std::string uniqueFolder() {
    static std::atomic<int> next{0};
    return "http-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

} // namespace

ServerSideHttpServer::ServerSideHttpServer(const SshdServer& sshd, const std::map<std::string, std::string>& files)
    : sshd_(sshd), folder_(uniqueFolder()) {
    std::string command = "rm -rf " + folder_ + " && mkdir -p " + folder_ + "/site && cd " + folder_ + "\n";
    for (const auto& [path, content] : files) {
        if (path.empty() || path.find("..") != std::string::npos || path.find('\'') != std::string::npos) {
            throw std::invalid_argument("bad server-side file name: " + path);
        }
        command += "mkdir -p \"$(dirname 'site/" + path + "')\"\n" + writeFileCommand("site/" + path, content);
    }
    start(command + "(setsid python3 -u -m http.server 0 --bind 127.0.0.1 --directory site > log 2>&1 < /dev/null & "
                    "echo $! > pid)\n");
}

ServerSideHttpServer::ServerSideHttpServer(const SshdServer& sshd, const std::string& pythonProgram)
    : sshd_(sshd), folder_(uniqueFolder()) {
    start("rm -rf " + folder_ + " && mkdir -p " + folder_ + " && cd " + folder_ + "\n" +
          writeFileCommand("server.py", pythonProgram) +
          "(setsid python3 -u server.py > log 2>&1 < /dev/null & echo $! > pid)\n");
}

void ServerSideHttpServer::start(const std::string& command) {
    // The shell waits for the server's first line: the fixture ends the shell's
    // process group when it returns, and by then the server has left it.
    const std::string started = sshd_.runAsUser(
        command + "for i in $(seq 1 300); do grep -q 'port ' log && break; sleep 0.1; done; cat log");
    const auto at = started.find("port ");
    if (at == std::string::npos) {
        throw std::runtime_error("the server-side HTTP server did not start: " + started);
    }
    port_ = std::atoi(started.c_str() + at + 5);
}

ServerSideHttpServer::~ServerSideHttpServer() {
    try {
        // Only the pid that the start wrote: nothing when the file holds no such number.
        sshd_.runAsUser("pid=$(cat " + folder_ +
                        "/pid 2>/dev/null); [ \"$pid\" -gt 1 ] 2>/dev/null && kill \"$pid\"; rm -rf " +
                        folder_);
    } catch (const std::exception&) {
        // The server's user may be gone already with its processes.
    }
}

} // namespace wendar::test
