#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <memory>

namespace wendar::bench {

// nginx (Debian package nginx-light) on a free loopback port, serving a short
// text with keep-alive that lasts for the whole benchmark: a peer that does not
// limit a pool of connections before the forward in front of it does. Its
// configuration, logs and pid file stay in a temporary folder of its own.
class NginxServer {
public:
    // Starts it and returns once its port accepts.
    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    int port() const { return port_; }

private:
    test::TemporaryDirectory folder_{"wendar-nginx-"};
    int port_ = 0;
    std::unique_ptr<test::ChildProcess> process_;
};

} // namespace wendar::bench
