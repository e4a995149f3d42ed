// What ctest and .ci/run learn from a test program's exit status is only as
// good as the suite's own main (TestMain.cpp): a program that ran nothing must
// not pass, and a skip of a test that the run must run must fail it. Shown by a
// probe program linked with that main (TestMainProbe.cpp).
#include "tests/support/ChildProcess.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

namespace wendar::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TestMainTest, TheExitStatusSaysWhetherTheProgramRanWhatItMust) {
    TemporaryDirectory folder("wendar-test-main-");
    const std::string list = folder.file("tests-that-must-run");
    // Where the probe finds the list in a clone in its home.
    const std::string listInClone = std::string(::getpwuid(::geteuid())->pw_dir) + "/clone/.ci/tests-that-must-run";
    const std::string mustRunFirst = "FAILED: TestMainProbe.Skips skipped, but this run must run it (";
    struct Row {
        std::string name;
        std::string filter;
        // The tests that must run, when the run names any.
        std::optional<std::string> mustRun;
        // The list lies in a clone in the home, which a private home hides
        // while the tests run.
        bool listInHiddenClone;
        int exitStatus;
        std::string saying;
    };
    const std::vector<Row> rows{
        {"every test skipped", "TestMainProbe.Skips:TestMainProbe.AlsoSkips", {}, false, 77,
         "Every test of this program skipped: it did not run here.\n"},
        {"a pass and a skip", "TestMainProbe.Passes:TestMainProbe.Skips", {}, false, 0,
         "[  SKIPPED ] TestMainProbe.Skips"},
        {"a listed test skipped", "TestMainProbe.Passes:TestMainProbe.Skips", "TestMainProbe.Skips\n", false, 1,
         mustRunFirst + list + "): the probe's first skip\n"},
        {"every test skipped, one of them listed", "TestMainProbe.Skips:TestMainProbe.AlsoSkips",
         "# why it must run\n  TestMainProbe.Skips  # and a word on this line\n", false, 1,
         mustRunFirst + list + "): the probe's first skip\n"},
        {"an unlisted test skipped", "TestMainProbe.Passes:TestMainProbe.Skips",
         "TestMainProbe.Passes\nTestMainProbe.SkipsNot\n", false, 0, "[  SKIPPED ] TestMainProbe.Skips"},
        {"a listed test skipped, the list hidden while the tests run",
         "TestMainProbe.Passes:TestMainProbe.Skips:TestMainProbe.FindsTheHomeHidden", "TestMainProbe.Skips\n", true,
         1, mustRunFirst + listInClone + "): the probe's first skip\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChildProcess::Options options;
        options.unsetEnvironment = {"WENDAR_TESTS_THAT_MUST_RUN", "WENDAR_SOURCE_DIR", "WENDAR_BUILD_DIR"};
        std::optional<TemporaryDirectory> standIn;
        if (row.listInHiddenClone) {
            standIn.emplace("wendar-home-");
            std::filesystem::create_directories(standIn->file("clone/.ci"));
            writeFile(standIn->file("clone/.ci/tests-that-must-run"), *row.mustRun);
            options.setEnvironment = {{"WENDAR_PROBE_STAND_IN_HOME", standIn->path()},
                                      {"WENDAR_TESTS_THAT_MUST_RUN", listInClone}};
        } else if (row.mustRun) {
            writeFile(list, *row.mustRun);
            options.setEnvironment = {{"WENDAR_TESTS_THAT_MUST_RUN", list}};
        }
        const auto run = ChildProcess::run({WENDAR_TEST_MAIN_PROBE, "--gtest_filter=" + row.filter}, options);
        EXPECT_EQ(run.exitStatus, row.exitStatus) << run.standardOutput << run.standardError;
        EXPECT_THAT(run.standardOutput, HasSubstr(row.saying));
        EXPECT_THAT(run.standardOutput, Not(HasSubstr("FAILED: TestMainProbe.AlsoSkips")));
    }
}

// A program that a signal ends says which test it was in, and where, before
// the signal ends it as it would have: by the signal itself, or, in a build
// with AddressSanitizer, by the sanitizer's own handler of a fault, which
// reports it and (as tools/run-sanitized-tests.sh asks) aborts.
TEST(TestMainTest, AProgramThatASignalEndsNamesTheTestItWasIn) {
    for (const auto& [test, signalNumber, name] :
         {std::tuple{"Crashes", SIGSEGV, "SIGSEGV"}, std::tuple{"Aborts", SIGABRT, "SIGABRT"}}) {
        SCOPED_TRACE(test);
        ChildProcess::Options options;
        options.unsetEnvironment = {"WENDAR_TESTS_THAT_MUST_RUN"};
        const bool sanitizerEndsIt = addressSanitized && signalNumber == SIGSEGV;
        if (sanitizerEndsIt) {
            const char* asked = std::getenv("ASAN_OPTIONS");
            options.setEnvironment = {
                {"ASAN_OPTIONS", std::string(asked ? asked : "") + ":abort_on_error=1"}};
        }
        const auto run = ChildProcess::run(
            {WENDAR_TEST_MAIN_PROBE, "--gtest_filter=TestMainProbe.Passes:TestMainProbe." + std::string(test)},
            options);
        EXPECT_EQ(run.exitStatus, 128 + (sanitizerEndsIt ? SIGABRT : signalNumber))
            << run.standardOutput << run.standardError;
        const std::string named = "\nTestMainProbe." + std::string(test) + ": the program ends on signal " +
                                  std::to_string(signalNumber) + " (" + name + ") here:\n";
        EXPECT_THAT(run.standardError, HasSubstr(named));
        if (sanitizerEndsIt) {
            const auto report = run.standardError.find("ERROR: AddressSanitizer: SEGV");
            EXPECT_NE(report, std::string::npos) << run.standardError;
            EXPECT_LT(run.standardError.find(named), report)
                << "the sanitizer's report comes after the test's name";
        }
        // The stack, down to the probe's own frames.
        EXPECT_THAT(run.standardError, HasSubstr(std::filesystem::path(WENDAR_TEST_MAIN_PROBE).filename().string() + "("));
    }
}

} // namespace
} // namespace wendar::test
