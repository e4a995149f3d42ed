/*
 * Starts nginx for a benchmark. The constructor writes nginx.conf into the temporary folder, runs
 * nginx with that folder as prefix and the error log given on the command line, then polls the
 * port every 10 ms, up to 500 times (about 5 s), and throws if it never accepts. The process is
 * owned by process_.
 */
#include "bench/NginxServer.h"

#include "tests/support/FreePort.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace wendar::bench {

using namespace wendar::test;

// The port is chosen first because the listen line of the configuration needs it.
NginxServer::NginxServer() : port_(freeLoopbackPort()) {
    {
        std::ofstream conf(folder_.file("nginx.conf"));
        // In the foreground, so that the process group ends with the benchmark.
        conf << "daemon off;\n"
                "worker_processes 2;\n"
                "pid " << folder_.file("nginx.pid") << ";\n"
                "error_log " << folder_.file("error.log") << " warn;\n"
                "worker_rlimit_nofile 8192;\n"
                "events { worker_connections 4096; }\n"
                "http {\n"
                "  access_log off;\n"
                "  client_body_temp_path " << folder_.path() << ";\n"
                "  keepalive_requests 100000000;\n"
                "  keepalive_timeout 600s;\n"
                "  server {\n"
                "    listen 127.0.0.1:" << port_ << ";\n"
                "    location / { default_type text/plain; return 200 \"Hello, world!\"; }\n"
                "  }\n"
                "}\n";
    }
    ChildProcess::Options options;
    // Standard output is discarded; nginx's messages go to error.log through -e.
    options.standardOutput = ChildProcess::Stream::null;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"nginx", "-p", folder_.path(), "-c", folder_.file("nginx.conf"), "-e",
                                 folder_.file("error.log")},
        options);
    for (int i = 0; i < 500 && !loopbackPortAccepts(port_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check after the loop, so that a start during the final wait still counts.
    if (!loopbackPortAccepts(port_)) {
        throw std::runtime_error("nginx did not start (apt-get install nginx-light)");
    }
}

NginxServer::~NginxServer() {
    // Ends nginx before folder_, which holds its configuration, pid file and log, is destroyed.
    process_.reset();
}

} // namespace wendar::bench
