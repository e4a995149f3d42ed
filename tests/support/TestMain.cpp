// The main of every test program (wendar_test in tests/CMakeLists.txt). It runs
// the tests as gtest's own main does, and tells ctest through its exit status
// what gtest's would keep to itself:
//  - a program whose every test skipped (a tool or a right missing here) did not
//    run: it exits with skippedExitStatus, which ctest reports as a skip, not a
//    pass. A program whose other tests passed still passes; gtest's summary names
//    the tests that skipped and the output says why.
//  - a run that must leave out nothing (CI, .ci/run) names the tests it needs run
//    in a file given by WENDAR_TESTS_THAT_MUST_RUN: one of those that skipped
//    fails the program, naming the test and why it skipped.
//  - a program that a signal ends (a crash, an abort, a fatal GLib critical)
//    names the test it was in and the stack (EndingSignalReport.h).

#include "tests/support/EndingSignalReport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

namespace {

// ctest reports a program that ends with it as skipped (SKIP_RETURN_CODE of wendar_test).
constexpr int skippedExitStatus = 77;

// The tests named in the file, one full name ("Suite.Name") per line; "#" begins a comment.
std::set<std::string> testsThatMustRun(const char* path) {
    std::set<std::string> names;
    std::ifstream file(path);
    if (!file) {
        std::cerr << "cannot read the tests that must run from " << path << "\n";
        std::exit(1);
    }
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            names.insert(line.substr(first, line.find_last_not_of(" \t") + 1 - first));
        }
    }
    return names;
}

// Why the test skipped, as its GTEST_SKIP said.
std::string skipReason(const testing::TestResult& result) {
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
        if (result.GetTestPartResult(i).skipped()) {
            reason += result.GetTestPartResult(i).message();
        }
    }
    return reason;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wendar::test::reportEndingSignals();
    // Read before the tests run: a test may hide the home the file lies in
    // (a private home) from this process until it ends.
    const char* path = std::getenv("WENDAR_TESTS_THAT_MUST_RUN");
    const bool mustRunListed = path != nullptr && *path != '\0';
    const std::set<std::string> mustRun = mustRunListed ? testsThatMustRun(path) : std::set<std::string>{};
    const int status = RUN_ALL_TESTS();
    if (status != 0) {
        return status;
    }
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (mustRunListed) {
        bool missed = false;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite& suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const testing::TestInfo& test = *suite.GetTestInfo(t);
                const std::string name = std::string(suite.name()) + "." + test.name();
                if (test.result()->Skipped() && mustRun.contains(name)) {
                    std::cout << "FAILED: " << name << " skipped, but this run must run it (" << path
                              << "): " << skipReason(*test.result()) << "\n";
                    missed = true;
                }
            }
        }
        if (missed) {
            return 1;
        }
    }
    if (unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
        std::cout << "Every test of this program skipped: it did not run here.\n";
        return skippedExitStatus;
    }
    return 0;
}
