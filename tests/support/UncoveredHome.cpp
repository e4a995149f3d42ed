/*
 * Runs a caller's attempt on a thread of its own whose mount namespace has standIn bind-mounted
 * over the home, and reports the result as text. outcomeWithTheHomeUncovered relies on
 * putOverTheHome having succeeded before it checks coverage or runs the attempt.
 */
#include "tests/support/UncoveredHome.h"

#include "tests/support/PrivateHomeFolder.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace wendar::test {

std::string outcomeWithTheHomeUncovered(const std::string& home, const std::string& standIn,
                                        const std::function<std::string()>& attempt) {
    std::string outcome;
    // The mount namespace of its own belongs to this thread alone; the
    // program's other threads keep the private home.
    std::thread([&] {
        // When the mount fails the attempt never runs, so it cannot write into the real home.
        outcome = putOverTheHome(home, standIn);
        if (!outcome.empty()) {
            return;
        }
        if (PrivateHomeFolder::coversHome()) {
            outcome = "covered";
            return;
        }
        try {
            outcome = attempt();
        } catch (const std::logic_error& refusal) {
            outcome = refusal.what();
        }
    }).join();
    return outcome;
}

std::string putOverTheHome(const std::string& home, const std::string& standIn) {
    // The recursive MS_PRIVATE step comes before the bind so the bind does not propagate to the
    // machine's namespace; errno names whichever step failed.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(standIn.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return std::string("cannot put a folder over the home: ") + std::strerror(errno);
    }
    return {};
}

} // namespace wendar::test
