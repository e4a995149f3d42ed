#pragma once

#include <map>
#include <string>

namespace wendar::test {

class SshdServer;

// An HTTP server on the server side of a test sshd: run as the server's user,
// bound to its loopback on a port it picks itself (a port chosen here could be
// taken before it binds), in a folder of its own in the user's home. Stopped,
// and its folder removed, when the object goes.
class ServerSideHttpServer {
public:
    // Serves these files (path under the site's root -> content) with Python's http.server.
    ServerSideHttpServer(const SshdServer& sshd, const std::map<std::string, std::string>& files);
    // Runs a Python program of the test's own, which must print "port <n>" once it listens.
    ServerSideHttpServer(const SshdServer& sshd, const std::string& pythonProgram);
    ~ServerSideHttpServer();

    ServerSideHttpServer(const ServerSideHttpServer&) = delete;
    ServerSideHttpServer& operator=(const ServerSideHttpServer&) = delete;

    int port() const { return port_; }
    // The folder in the user's home, relative to it.
    const std::string& folder() const { return folder_; }

private:
    void start(const std::string& command);

    const SshdServer& sshd_;
    std::string folder_;
    int port_ = 0;
};

} // namespace wendar::test
