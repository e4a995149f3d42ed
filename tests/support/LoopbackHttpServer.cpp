#include "tests/support/LoopbackHttpServer.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FreePort.h"

#include <stdexcept>
#include <thread>

namespace wendar::test {

LoopbackHttpServer::LoopbackHttpServer(std::string folder) {
    // A port taken by someone else in the meantime makes the server exit: retry.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        ChildProcess::Options options;
        options.standardOutput = ChildProcess::Stream::null;
        options.standardError = ChildProcess::Stream::null;
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--directory", folder},
            options);
        for (int wait = 0; wait < 300 && server_->isRunning(); ++wait) {
            if (loopbackPortAccepts(port_)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        server_.reset();
    }
    throw std::runtime_error("the loopback HTTP server did not start");
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

std::string LoopbackHttpServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackHttpServer::url(const std::string& name) const {
    return origin() + "/" + name;
}

} // namespace wendar::test
