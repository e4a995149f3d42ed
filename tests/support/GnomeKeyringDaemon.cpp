/*
 * Starts gnome-keyring-daemon with its data, runtime and home folders inside a temporary folder,
 * unlocks it with a password sent on standard input, and then polls the session bus until
 * org.freedesktop.secrets has an owner. folder_ is declared before daemon_, so it is destroyed
 * after the daemon has been stopped.
 */
#include "tests/support/GnomeKeyringDaemon.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

namespace wendar::test {

GnomeKeyringDaemon::GnomeKeyringDaemon() : folder_(std::make_unique<TemporaryDirectory>()) {
    const std::string runtime = folder_->file("runtime");
    mkdir(runtime.c_str(), 0700);
    ChildProcess::Options options;
    options.setEnvironment = {{"XDG_DATA_HOME", folder_->file("data")},
                              {"XDG_RUNTIME_DIR", runtime},
                              {"HOME", folder_->path()}};
    options.standardInput = ChildProcess::Stream::pipe;
    options.standardOutput = ChildProcess::Stream::null;
    options.standardError = ChildProcess::Stream::null;
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, options);
    // With --unlock the daemon reads the password from standard input, and closing stdin ends that
    // input.
    daemon_->writeToStdin("wendar-test-keyring");
    daemon_->closeStdin();
    // 200 attempts, 50 ms apart, wait about 10 seconds before the constructor throws.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto probe = ChildProcess::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                              "--object-path", "/org/freedesktop/DBus", "--method",
                                              "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
        if (probe.standardOutput.find("true") != std::string::npos) {
            return;
        }
        // If the daemon has already exited, further polling is pointless, so the loop stops and
        // the constructor throws.
        if (!daemon_->isRunning()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up on the session bus");
}

GnomeKeyringDaemon::~GnomeKeyringDaemon() { daemon_->stop(); }

// Runs secret-tool against whichever Secret Service owns the current session bus and returns its
// standard output unchanged.
std::string GnomeKeyringDaemon::lookup(const std::string& service, const std::string& account) {
    return ChildProcess::run({"secret-tool", "lookup", "service", service, "account", account}).standardOutput;
}

} // namespace wendar::test
