#include "tests/support/LoopbackHttpServer.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/SystemPython.h"
#include "tests/support/TemporaryDirectory.h"

#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

// Python's static file server on a port the kernel picks as it binds, so no
// other server can be taken for this one; it writes the port to a file once
// it listens (renamed into place, so the file is never seen half written).
constexpr const char* serverProgram = R"PY(
import functools, http.server, os, sys
folder, portFile = sys.argv[1], sys.argv[2]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
with open(portFile + '.tmp', 'w') as out:
    out.write(str(server.server_address[1]))
os.rename(portFile + '.tmp', portFile)
server.serve_forever()
)PY";

} // namespace

LoopbackHttpServer::LoopbackHttpServer(std::string folder) {
    TemporaryDirectory scratch("wendar-http-port-");
    const std::string portFile = scratch.file("port");
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::null;
    options.standardError = ChildProcess::Stream::null;
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{systemPython, "-c", serverProgram, folder, portFile},
                                             options);
    for (int wait = 0; wait < 600 && server_->isRunning(); ++wait) {
        if (const std::string port = fileContents(portFile); !port.empty()) {
            port_ = std::stoi(port);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_.reset();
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
