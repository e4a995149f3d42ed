#include "tests/support/XvfbDisplay.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar::test {

XvfbDisplay::XvfbDisplay() : folder_(std::make_unique<TemporaryDirectory>("wendar-xvfb-")) {
    const std::string logPath = folder_->file("xvfb.log");
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Stream::pipe;
    options.standardError = ChildProcess::Stream::file;
    options.stderrFile = logPath;
    // A display kept for the program's whole life ends with the program: on
    // SIGTERM Xvfb removes its socket and lock file in /tmp.
    options.signalWhenParentDies = SIGTERM;
    // -displayfd: Xvfb takes the first free display and writes its number once
    // it accepts connections. -noreset keeps it alive between clients.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen",
                                                                      "0", "1280x1024x24", "-nolisten", "tcp",
                                                                      "-noreset"},
                                             options);
    std::optional<std::string> number;
    try {
        number = server_->readLine(std::chrono::seconds(30));
    } catch (const std::exception&) {
        number.reset();
    }
    if (!number || number->empty()) {
        server_->stop();
        std::ifstream log(logPath);
        std::stringstream messages;
        messages << log.rdbuf();
        throw std::runtime_error("Xvfb did not start:\n" + messages.str());
    }
    display_ = ":" + *number;
    displayVariable_ = std::make_unique<ScopedEnvironmentVariable>("DISPLAY", display_);
}

pid_t XvfbDisplay::pid() const {
    return server_->pid();
}

XvfbDisplay::~XvfbDisplay() {
    displayVariable_.reset();
    // SIGTERM lets Xvfb remove its lock file and socket.
    server_.reset();
    folder_.reset();
}

} // namespace wendar::test
