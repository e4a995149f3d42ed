#include "tests/support/NetworkWithBlackHoles.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace wendar::test {

std::optional<std::string> runInNetworkWithBlackHoles(const std::string& hosts,
                                                      const std::function<void()>& body) {
    TemporaryDirectory folder("wendar-black-holes-");
    writeFile(folder.file("hosts"), hosts);
    std::optional<std::string> missing;
    std::exception_ptr failure;
    // The namespaces belong to this thread alone (and to what it starts); the
    // program's other threads stay where they were.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            missing = std::string("no network and mount namespace of its own here: ") + std::strerror(errno);
            return;
        }
        // A device that is up without a reader queues what it is given and
        // drops it. Its own address is another range kept for documentation.
        const std::vector<std::vector<std::string>> commands = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "tuntap", "add", "dev", "blackhole0", "mode", "tun"},
            {"ip", "link", "set", "blackhole0", "up"},
            {"ip", "address", "add", "198.51.100.1/32", "dev", "blackhole0"},
            {"ip", "route", "add", blackHoledAddresses, "dev", "blackhole0"},
        };
        for (const std::vector<std::string>& command : commands) {
            ChildProcess::Result result = ChildProcess::run(command);
            if (result.exitStatus != 0) {
                missing = ChildProcess::describe(command) + " failed: " + result.standardError;
                return;
            }
        }
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return missing;
}

} // namespace wendar::test
