// For TestMainTest: a program linked with the suite's own main (TestMain.cpp)
// whose tests pass, skip, crash or abort as their names say; the test runs it
// with a --gtest_filter and reads its exit status and output.
//
// With WENDAR_PROBE_STAND_IN_HOME set, the program first puts that folder
// over its home, as a clone in root's home lies there, and its tests then run
// in a private home that hides it (as a test program's do): the list of tests
// that must run may lie in the hidden clone. TestMainProbe.FindsTheHomeHidden
// shows that it is.
#include "tests/support/ProgramPrivateHome.h"
#include "tests/support/UncoveredHome.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

// Before main, on the only thread: the mount namespace is the whole program's.
const ::testing::Environment* hideTheHomeWhereAsked() {
    const char* standIn = std::getenv("WENDAR_PROBE_STAND_IN_HOME");
    if (!standIn) {
        return nullptr;
    }
    const passwd* self = ::getpwuid(::geteuid());
    const std::string why = self ? wendar::test::putOverTheHome(self->pw_dir, standIn) : "no home folder";
    if (!why.empty()) {
        std::cerr << why << "\n";
        std::exit(2);
    }
    return wendar::test::useProgramPrivateHome();
}

[[maybe_unused]] const auto* registered = hideTheHomeWhereAsked();

TEST(TestMainProbe, Passes) {}

TEST(TestMainProbe, Skips) {
    GTEST_SKIP() << "the probe's first skip";
}

TEST(TestMainProbe, AlsoSkips) {
    GTEST_SKIP() << "the probe's second skip";
}

TEST(TestMainProbe, Crashes) {
    // A write to a page that allows none: a fault, as a stray pointer makes.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 1;
}

TEST(TestMainProbe, Aborts) {
    std::abort();
}

TEST(TestMainProbe, FindsTheHomeHidden) {
    const char* list = std::getenv("WENDAR_TESTS_THAT_MUST_RUN");
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(std::ifstream(list)) << list << " is still there while the tests run";
}

} // namespace
