// The set-up (tools/install-dependencies.sh) when another apt holds the
// package lists' lock, as the daily update does at boot or a second clone's
// set-up does: it waits, saying for what, and goes on once the lock is free;
// held past its patience, it fails naming the lock and its holder. The real
// apt-get runs on an apt of the test's own (APT_CONFIG): its lists, caches,
// dpkg status and sources (none) lie in a temporary folder, so that neither
// the machine's apt state nor its locks are touched and nothing is fetched.
// The lock is one the test takes there, as apt takes it (fcntl).
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What the script asks apt for: a package no apt knows, so that it updates the
// lists and then fails to install it, fetching nothing.
const std::string missingPackage = "wendar-no-such-package";

// An apt whose folders all lie in one temporary folder, and a copy of the
// script beside a package list of its own.
class AptOfItsOwn {
public:
    AptOfItsOwn() {
        for (const std::string made : {"apt.conf.d", "sources.list.d", "state", "lists/partial",
                                       "dpkg/updates", "cache/archives/partial", "log", "clone/tools"}) {
            std::filesystem::create_directories(folder_.file(made));
        }
        writeFile(folder_.file("sources.list"), "");
        writeFile(folder_.file("dpkg/status"), "");
        writeFile(folder_.file("apt.conf"), "Dir::Etc::main \"/dev/null\";\n"
                                            "Dir::Etc::parts \"" +
                                                folder_.file("apt.conf.d") +
                                                "\";\n"
                                                "Dir::Etc::sourcelist \"" +
                                                folder_.file("sources.list") +
                                                "\";\n"
                                                "Dir::Etc::sourceparts \"" +
                                                folder_.file("sources.list.d") +
                                                "\";\n"
                                                "Dir::State \"" +
                                                folder_.file("state") +
                                                "\";\n"
                                                "Dir::State::lists \"" +
                                                folder_.file("lists") +
                                                "\";\n"
                                                "Dir::State::status \"" +
                                                folder_.file("dpkg/status") +
                                                "\";\n"
                                                "Dir::Cache \"" +
                                                folder_.file("cache") +
                                                "\";\n"
                                                "Dir::Log \"" +
                                                folder_.file("log") + "\";\n");
        std::filesystem::copy_file(std::string(WENDAR_SOURCE_TREE) + "/tools/install-dependencies.sh",
                                   script());
        writeFile(folder_.file("clone/tools/debian-packages.txt"), missingPackage + "\n");
    }

    std::string script() const { return folder_.file("clone/tools/install-dependencies.sh"); }
    std::string listsLock() const { return folder_.file("lists/lock"); }

    ChildProcess::Options options() const {
        ChildProcess::Options options;
        options.setEnvironment = {{"APT_CONFIG", folder_.file("apt.conf")}, {"LC_ALL", "C"}};
        options.stderrToStdout = true;
        return options;
    }

private:
    TemporaryDirectory folder_{"wendar-apt-"};
};

// A write lock on the whole file, taken as apt takes its locks; released when
// it goes.
class HeldLock {
public:
    explicit HeldLock(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (descriptor_ < 0 || ::fcntl(descriptor_, F_SETLK, &lock) != 0) {
            throw std::runtime_error("cannot lock " + path);
        }
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

private:
    int descriptor_;
};

// Reads the script's output until a line holds text (or, with no text, to
// its end); false when it ends first. A script that says nothing for two
// minutes is stuck: that throws.
bool readsUntil(ChildProcess& script, const std::string& text, std::string& output) {
    while (const auto line = script.readLine(120s)) {
        output += *line + "\n";
        if (!text.empty() && line->find(text) != std::string::npos) {
            return true;
        }
    }
    return text.empty();
}

TEST(InstallDependenciesTest, AnotherAptsHoldOfThePackageListsIsWaitedForWithinAPatience) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the set-up runs apt as root";
    }
    const std::string holder = "process " + std::to_string(::getpid()) + " (";

    {
        SCOPED_TRACE("the lock released while the set-up waits");
        AptOfItsOwn apt;
        HeldLock lock(apt.listsLock());
        ChildProcess script({apt.script()}, apt.options());
        std::string output;
        ASSERT_TRUE(readsUntil(
            script, "holds the package lists' lock " + apt.listsLock() + ": waiting up to 900 s for it",
            output))
            << output;
        EXPECT_THAT(output, HasSubstr("another apt, " + holder));
        // Still waiting a while later, not failed.
        EXPECT_EQ(script.waitFor(3s), std::nullopt) << output;
        lock.release();
        ASSERT_TRUE(readsUntil(script, "", output));
        const std::optional<int> status = script.waitFor(120s);
        ASSERT_TRUE(status.has_value()) << output;
        // It updated the lists and went on to the install, which fails only for
        // the package that no apt knows.
        EXPECT_NE(*status, 0);
        EXPECT_THAT(output, HasSubstr("Unable to locate package " + missingPackage));
        EXPECT_THAT(output, Not(HasSubstr("Could not get lock")));
    }
    {
        SCOPED_TRACE("the lock held past the set-up's patience");
        AptOfItsOwn apt;
        HeldLock lock(apt.listsLock());
        ChildProcess::Options options = apt.options();
        options.setEnvironment.emplace_back("WENDAR_APT_LOCK_PATIENCE", "2");
        ChildProcess script({apt.script()}, options);
        std::string output;
        EXPECT_TRUE(readsUntil(script, ": waiting up to 2 s for it", output)) << output;
        ASSERT_TRUE(readsUntil(script, "", output));
        const std::optional<int> status = script.waitFor(120s);
        ASSERT_TRUE(status.has_value()) << output;
        EXPECT_NE(*status, 0);
        EXPECT_THAT(output,
                    HasSubstr("the package lists' lock " + apt.listsLock() + " is still held by " + holder));
        EXPECT_THAT(output, HasSubstr(") after 2 s"));
        EXPECT_THAT(output, Not(HasSubstr("Unable to locate package")));
    }
}

} // namespace
} // namespace wendar::test
