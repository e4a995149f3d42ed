#pragma once

#include <memory>
#include <string>

namespace wendar::test {

class ChildProcess;

// A static HTTP server on 127.0.0.1 that serves the files of one folder
// (Python's http.server, on a port it picks as it binds, so no other server can
// answer in its place): 200 with the file, 404 for a missing one. The
// constructor returns once the server accepts connections; the destructor
// stops it.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(std::string folder);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // "http://127.0.0.1:<port>/<name>"
    std::string url(const std::string& name) const;

private:
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

} // namespace wendar::test
