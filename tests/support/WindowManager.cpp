/*
 * Starts Openbox on the current X display and returns only once the root window names a manager,
 * checking through xprop every 20 ms for up to 30 s. It refuses a display that already has a
 * manager. It points the manager's XDG folders and HOME into a temporary folder and sends its
 * combined output to a log there. When the process exits or the deadline passes, that log becomes
 * the exception text. The destructor stops the process before removing the folder.
 */
#include "tests/support/WindowManager.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

// A window manager names itself on the root window once it manages the screen.
bool screenIsManaged() {
    ChildProcess::Options options;
    options.standardError = ChildProcess::Stream::null;
    const auto answer = ChildProcess::run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, options);
    // A zero exit alone does not count: without "window id" in the output the screen is taken as
    // unmanaged.
    return answer.exitStatus == 0 && answer.standardOutput.find("window id") != std::string::npos;
}

} // namespace

WindowManager::WindowManager() : folder_(std::make_unique<TemporaryDirectory>("wendar-wm-")) {
    if (screenIsManaged()) {
        throw std::runtime_error("the display already has a window manager");
    }
    ChildProcess::Options options;
    // Its own configuration, cache and session files; the stock settings.
    options.setEnvironment = {{"XDG_CONFIG_HOME", folder_->file("config")},
                              {"XDG_CACHE_HOME", folder_->file("cache")},
                              {"XDG_DATA_HOME", folder_->file("data")},
                              {"HOME", folder_->path()}};
    options.standardOutput = ChildProcess::Stream::file;
    options.stdoutFile = folder_->file("log");
    options.stderrToStdout = true;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!screenIsManaged()) {
        if (!process_->isRunning() || std::chrono::steady_clock::now() > deadline) {
            process_->stop();
            std::ifstream log(folder_->file("log"));
            std::stringstream messages;
            messages << log.rdbuf();
            throw std::runtime_error("the window manager did not start:\n" + messages.str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

WindowManager::~WindowManager() {
    // Reset first, so the manager stops while the folder holding its log and configuration still
    // exists.
    process_.reset(); // its own process group: the manager and nothing else
    folder_.reset();
}

} // namespace wendar::test
