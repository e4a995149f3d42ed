// For TestProgramRunnerTest: a test program that hangs. Its first case passes;
// the fixture of the second writes a log in the program's temporary folder,
// captures what it writes to standard output, starts a thread and a child
// process that wait, and sleeps past any time limit. It prints its temporary folder first ("folder: <path>").
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace wendar::test::hanging_probe {

// Named, and kept out of line, so that their frames show in the stacks.
[[gnu::noinline]] void childWaitsForItsParent() {
    for (;;) {
        ::pause();
    }
}

[[gnu::noinline]] void threadWaitsBesideTheTest() {
    for (;;) {
        ::pause();
    }
}

[[gnu::noinline]] void fixtureSleepsPastTheTimeLimit() {
    for (;;) {
        ::sleep(1000);
    }
}

TEST(HangingProbeFirst, Passes) {
    std::cout << "folder: " << std::getenv("TMPDIR") << std::endl;
}

class HangingProbe : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(std::string(std::getenv("TMPDIR")) + "/hanging-probe.log") << "the probe's own log\n";
        testing::internal::CaptureStdout();
        std::cout << "a line the test had captured" << std::endl;
        if (::fork() == 0) {
            childWaitsForItsParent();
        }
        std::thread(threadWaitsBesideTheTest).detach();
        fixtureSleepsPastTheTimeLimit();
    }
};

TEST_F(HangingProbe, SleepsInItsFixture) {}

} // namespace wendar::test::hanging_probe
