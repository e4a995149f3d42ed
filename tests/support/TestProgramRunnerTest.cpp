// The runner of every test program (run-test-program.sh), run as ctest runs it
// on probe programs: one that hangs past its time limit, and an end-to-end
// program killed while its throwaway user's agent and backend run.

#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/FreePort.h"
#include "tests/support/ProcessList.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/WriteFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

using namespace wendar::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Reads the runner's output into output until it ends; false when it still
// runs after limit.
bool readsToTheEnd(ChildProcess& runner, std::chrono::seconds limit, std::string& output) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    try {
        while (const auto line = runner.readLine(std::max<std::chrono::milliseconds>(
                   1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))) {
            output += *line + "\n";
        }
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

// The parts of the output that show one process's stacks ("Stacks of process <pid>: ...").
std::vector<std::string> stackSections(const std::string& output) {
    std::vector<std::string> sections;
    const std::string heading = "Stacks of process ";
    for (auto at = output.find(heading); at != std::string::npos;) {
        const auto next = output.find(heading, at + heading.size());
        sections.push_back(output.substr(at, next - at));
        at = next;
    }
    return sections;
}

// The processes below pid that run the program at path.
std::vector<ProcessIdentity> processesRunning(pid_t pid, const std::string& path) {
    std::vector<ProcessIdentity> found;
    const std::string program = std::filesystem::canonical(path).string();
    for (const ProcessIdentity& process : ProcessList::descendantsOf(pid)) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(process.pid) + "/exe", error) == program) {
            found.push_back(process);
        }
    }
    return found;
}

std::string commandName(const ProcessIdentity& process) {
    std::string name = fileContents("/proc/" + std::to_string(process.pid) + "/comm");
    return name.substr(0, name.find('\n'));
}

} // namespace

// The probe's second case sleeps in its fixture, beside a thread and a child
// that wait, with its output captured: the runner stops it at its limit,
// having named the case and shown the stacks of both processes and what the
// case had captured, and keeps its logs as a failure's.
TEST(TestProgramRunnerTest, AProgramPastItsTimeLimitShowsItsCaseTheStacksOfItsProcessesAndItsLogs) {
    TemporaryDirectory logs("wendar-logs-");
    const std::string kept = logs.file("HangingProbe");
    ChildProcess::Options options;
    // The probe's own filter: one set for this program would leave the probe no case to run.
    options.setEnvironment = {{"WENDAR_TEST_TIME_LIMIT", "5"}, {"GTEST_FILTER", "*"}};
    options.stderrToStdout = true;
    ChildProcess runner({WENDAR_RUN_TEST_PROGRAM, kept, WENDAR_HANGING_PROBE}, options);
    std::string output;
    ASSERT_TRUE(readsToTheEnd(runner, 120s, output)) << "the program still runs long after its limit:\n" << output;
    EXPECT_NE(runner.wait(), 0);

    EXPECT_THAT(output, HasSubstr(std::filesystem::path(WENDAR_HANGING_PROBE).filename().string() +
                                  " still runs after its time limit of 5 s"));
    EXPECT_THAT(output, HasSubstr("\nThe test case that was running: HangingProbe.SleepsInItsFixture\n"));
    const auto sections = stackSections(output);
    const auto sectionWith = [&](const std::vector<std::string>& frames) {
        return std::find_if(sections.begin(), sections.end(), [&](const std::string& section) {
            return std::all_of(frames.begin(), frames.end(),
                               [&](const std::string& frame) { return section.find(frame) != std::string::npos; });
        });
    };
    const auto program = sectionWith({"fixtureSleepsPastTheTimeLimit", "threadWaitsBesideTheTest"});
    const auto child = sectionWith({"childWaitsForItsParent"});
    EXPECT_NE(program, sections.end()) << "no stacks of the program's threads:\n" << output;
    EXPECT_NE(child, sections.end()) << "no stack of the program's child:\n" << output;
    EXPECT_NE(program, child);

    EXPECT_THAT(output, HasSubstr("\na line the test had captured\n"));
    EXPECT_THAT(output, HasSubstr("The logs of this run are kept in " + kept + "\n"));
    EXPECT_EQ(fileContents(kept + "/hanging-probe.log"), "the probe's own log\n");
    EXPECT_THAT(fileContents(kept + "/time-limit.log"), HasSubstr("childWaitsForItsParent"));
    const auto folder = output.find("folder: ");
    ASSERT_NE(folder, std::string::npos) << output;
    const std::string programFolder = output.substr(folder + 8, output.find('\n', folder) - folder - 8);
    EXPECT_FALSE(std::filesystem::exists(programFolder)) << programFolder;
}

// However an end-to-end program ends, nothing that its throwaway user started
// outlives it: neither the agent, which left the login's processes, nor the
// backend under it, nor the port it listened on. Where the program has a PID
// namespace of its own, its end ends them; where none can be made (a stand-in
// `unshare` that fails, first on the PATH, shows that road), the runner ends
// them as it removes the account.
TEST(TestProgramRunnerTest, AnEndToEndProgramKilledMidTestLeavesNoProcessOfItsUserAndNoPort) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the test's sshd and its throwaway user need root";
    }
    const auto killTheProgram = [](ChildProcess& runner) {
        const auto probes = processesRunning(runner.pid(), WENDAR_KILLED_END_TO_END_PROBE);
        ASSERT_EQ(probes.size(), 1u);
        ProcessList::kill(probes);
    };
    TemporaryDirectory noNamespace("wendar-no-namespace-");
    writeFile(noNamespace.file("unshare"),
              "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n", 0755);
    struct Case {
        const char* what;
        // Ends the program run by runner, whose probe is found by its path.
        std::function<void(ChildProcess& runner)> end;
        // Whether the runner itself is left to remove the account.
        bool runnerCleansUp;
        bool withPidNamespace = true;
    };
    const Case cases[] = {
        {"the program killed", killTheProgram, true},
        {"the program killed where no PID namespace can be made", killTheProgram, true, false},
        // As ctest does at its limit: the runner stopped, everything below it killed first.
        {"the runner and everything below it killed",
         [](ChildProcess& runner) {
             ::kill(runner.pid(), SIGSTOP);
             std::vector<ProcessIdentity> killed;
             for (int round = 0; round < 10; ++round) {
                 auto below = ProcessList::descendantsOf(runner.pid());
                 if (below.empty()) {
                     break;
                 }
                 std::reverse(below.begin(), below.end());
                 ProcessList::kill(below);
                 killed.insert(killed.end(), below.begin(), below.end());
             }
             ::kill(runner.pid(), SIGKILL);
             // Gone, and with them what they held (the lock on the test user's home).
             const auto deadline = std::chrono::steady_clock::now() + 30s;
             for (const auto& process : killed) {
                 while (ProcessList::stillRuns(process) && std::chrono::steady_clock::now() < deadline) {
                     std::this_thread::sleep_for(100ms);
                 }
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory scratch("wendar-killed-");
        const std::string report = scratch.file("report");
        ChildProcess::Options options;
        options.setEnvironment = {{"WENDAR_PROBE_REPORT", report}, {"GTEST_FILTER", "*"}};
        if (!c.withPidNamespace) {
            options.setEnvironment.emplace_back("PATH", noNamespace.path() + ":" + std::getenv("PATH"));
        }
        options.standardOutput = ChildProcess::Stream::file;
        options.stdoutFile = scratch.file("output");
        options.stderrToStdout = true;
        ChildProcess runner({WENDAR_RUN_TEST_PROGRAM, scratch.file("logs"), WENDAR_KILLED_END_TO_END_PROBE}, options);
        for (int wait = 0; wait < 1200 && !std::filesystem::exists(report) && runner.isRunning(); ++wait) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(std::filesystem::exists(report)) << fileContents(scratch.file("output"));
        std::string name;
        uid_t uid = 0;
        int port = 0;
        std::string programFolder;
        std::istringstream(fileContents(report)) >> name >> uid >> port >> programFolder;
        // A runner killed with the program leaves the account and the folder
        // its home is in: the next test program's clean-up takes the account,
        // as this one does.
        struct LeftByTheRunner {
            const std::string& folder;
            ~LeftByTheRunner() {
                ThrowawayUser::removeLeftovers();
                if (!folder.empty() && std::filesystem::exists(folder)) {
                    TemporaryDirectory::removeTree(folder);
                }
            }
        } leftByTheRunner{programFolder};

        const auto ofTheUser = ProcessList::seenOwnedBy(uid);
        std::vector<std::string> names;
        for (const auto& process : ofTheUser) {
            names.push_back(commandName(process));
        }
        EXPECT_THAT(names, ::testing::Contains("kestroagent"));
        EXPECT_THAT(names, ::testing::Contains("python3")) << "the backend";
        EXPECT_TRUE(loopbackPortAccepts(port));
        const auto probes = processesRunning(runner.pid(), WENDAR_KILLED_END_TO_END_PROBE);
        ASSERT_EQ(probes.size(), 1u);
        const auto pidNamespace = [](pid_t pid) {
            return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid");
        };
        EXPECT_EQ(pidNamespace(probes[0].pid) != pidNamespace(::getpid()), c.withPidNamespace);

        // From the probe's end until the runner has ended, the account's home
        // lock is held here as the probe held it: other test programs, each in
        // a PID namespace of its own, would otherwise take the killed probe's
        // account for a leftover and remove it without seeing its processes,
        // and a runner outside a PID namespace would then find no account to end.
        std::atomic<bool> runnerEnded{false};
        std::thread standInCreator;
        if (const passwd* entry = ::getpwnam(name.c_str()); entry && c.runnerCleansUp) {
            standInCreator = std::thread([home = std::string(entry->pw_dir), &runnerEnded] {
                const int lock = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                while (lock >= 0 && !runnerEnded && ::flock(lock, LOCK_SH | LOCK_NB) != 0) {
                    std::this_thread::sleep_for(1ms);
                }
                while (!runnerEnded) {
                    std::this_thread::sleep_for(10ms);
                }
                if (lock >= 0) {
                    ::close(lock);
                }
            });
        }
        c.end(runner);
        EXPECT_TRUE(runner.waitFor(60s).has_value()) << "the runner did not end";
        runnerEnded = true;
        if (standInCreator.joinable()) {
            standInCreator.join();
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (const auto& process : ofTheUser) {
            while (ProcessList::stillRuns(process) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(100ms);
            }
            EXPECT_FALSE(ProcessList::stillRuns(process)) << commandName(process) << " " << process.pid << " runs on";
        }
        EXPECT_FALSE(loopbackPortAccepts(port)) << "port " << port;
        if (c.runnerCleansUp) {
            EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << "the runner left the account " << name;
            EXPECT_FALSE(std::filesystem::exists(programFolder));
        } else {
            ThrowawayUser::removeLeftovers();
            EXPECT_EQ(::getpwnam(name.c_str()), nullptr) << "the account of a killed program stays: " << name;
        }
    }
}
