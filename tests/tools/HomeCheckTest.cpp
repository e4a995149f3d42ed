// The home check of a run of the suite (tools/run-leaving-nothing-behind.sh)
// blames the run for what it writes in the running user's home and for what
// its test programs leave in the temporary folder, and for nothing else. Each
// case runs the script over a small command, from a clone in the home whose
// path has a quote, a dollar sign and a space, as the README's command runs it
// over ctest; a private home (PrivateHomeFolder) stands in for the running
// user's. Where no mount namespace can be made, the script lists
// the home instead: a stand-in `unshare` that fails shows that road.
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/ProgramPrivateHome.h"
#include "tests/support/ScopedLocale.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WriteFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wendar::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Whatever the script lets through lands in the private home, never in the
// running user's.
[[maybe_unused]] const auto* registered = useProgramPrivateHome();

const std::string namespaceCheck = "The home check: the suite sees ";
const std::string listingCheck = "The home check: no mount namespace here (unshare: unshare failed: Operation not permitted)";

// The script also fails a run that leaves a "wendar-" name in the temporary
// folder, and reads /tmp when TMPDIR is too long for the test programs'
// folders; other programs on the machine make such names there meanwhile.
// The cases' runs get a TMPDIR of their own that is short enough:
// "/tmp/wendar-" and four letters or digits.
class ShortTemporaryFolder {
public:
    ShortTemporaryFolder() {
        std::random_device random;
        const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; path_.empty(); ++attempt) {
            std::string path = "/tmp/wendar-";
            for (int i = 0; i < 4; ++i) {
                path += letters[random() % letters.size()];
            }
            if (::mkdir(path.c_str(), 0755) == 0) {
                path_ = path;
            } else if (errno != EEXIST || attempt == 100) {
                throw std::runtime_error("cannot make a folder in /tmp: " + std::string(std::strerror(errno)));
            }
        }
        ::chmod(path_.c_str(), 0755);
    }
    ~ShortTemporaryFolder() { TemporaryDirectory::removeTree(path_); }

    ShortTemporaryFolder(const ShortTemporaryFolder&) = delete;
    ShortTemporaryFolder& operator=(const ShortTemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class HomeCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(programPrivateHome(), nullptr);
        home_ = programPrivateHome()->path();
        const std::string own = home_ + "/wendar home check";
        clone_ = own + "/it's $HOME dir";
        build_ = clone_ + "/build";
        compilerCache_ = own + "/wendar-ccache";
        // What the cases make and remove in the home holds none of the folders
        // that the private home keeps reachable (the source tree, the build).
        for (const std::string& kept : programPrivateHome()->keptFolders()) {
            for (const std::string& made : {own, home_ + "/.cache", home_ + "/something", home_ + "/.bash_history",
                                            home_ + "/mounted below"}) {
                ASSERT_NE((kept + "/").rfind(made + "/", 0), 0u) << kept;
            }
        }
        for (const std::string folder : {"tools", "tests/support", "build"}) {
            std::filesystem::create_directories(clone_ + "/" + folder);
        }
        std::filesystem::create_directories(compilerCache_);
        for (const std::string script : {"tools/run-leaving-nothing-behind.sh", "tools/in-read-only-home.sh",
                                         "tools/home-folder-listing.sh", "tests/support/program-folder-base.sh"}) {
            std::filesystem::copy_file(std::string(WENDAR_SOURCE_TREE) + "/" + script, clone_ + "/" + script);
        }
        writeFile(failingUnshare_.file("unshare"),
                  "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n", 0755);
    }

    void TearDown() override {
        for (const std::string& made : {"/wendar home check", "/.cache", "/something", "/.bash_history"}) {
            std::filesystem::remove_all(home_ + made);
        }
    }

    // The script over `sh -c command`, as the README's command runs it over
    // ctest; withNamespace false puts the failing unshare first on the PATH.
    // The errors the cases read are in English in the C locale.
    ChildProcess::Options options(bool withNamespace, const std::string& locale = "C") const {
        ChildProcess::Options options;
        options.setEnvironment = {
            {"CCACHE_DIR", compilerCache_}, {"TMPDIR", temporary_.path()}, {"LC_ALL", locale}};
        if (!withNamespace) {
            options.setEnvironment.emplace_back("PATH", failingUnshare_.path() + ":" + std::getenv("PATH"));
        }
        return options;
    }
    // $1 in the command is the clone. The listing reads the whole home, and
    // with it the folders that the private home keeps reachable: the suite's
    // own source tree and build when its clone lies in the home, which the
    // suite's other programs write meanwhile. That road's run has them
    // detached in a mount namespace of its own, as a home holds no such mount.
    std::vector<std::string> script(const std::string& command, bool withNamespace = true) const {
        std::vector<std::string> run;
        if (!withNamespace) {
            run = {"/usr/bin/unshare", "--mount", "--", "sh", "-c",
                   "while [ \"$1\" != -- ]; do umount -l -- \"$1\" 2>/dev/null; shift; done; shift; exec \"$@\"", "sh"};
            for (const std::string& kept : programPrivateHome()->keptFolders()) {
                run.push_back(kept);
            }
            run.push_back("--");
        }
        for (const std::string& argument :
             {clone_ + "/tools/run-leaving-nothing-behind.sh", build_, std::string("sh"), std::string("-c"), command,
              std::string("sh"), clone_}) {
            run.push_back(argument);
        }
        return run;
    }

    void expectOnlyTheRunsOwnLeftoversFailIt(const std::string& locale) const;

    std::string home_;
    std::string clone_;
    std::string build_;
    std::string compilerCache_;
    TemporaryDirectory failingUnshare_{"wendar-no-namespace-"};
    ShortTemporaryFolder temporary_;
};

TEST_F(HomeCheckTest, WhatTheRunWritesInTheHomeFailsItNamingThePath) {
    for (const bool withNamespace : {true, false}) {
        SCOPED_TRACE(withNamespace ? "read-only home" : "listing");
        const auto run =
            ChildProcess::run(script("echo written >\"$HOME/something\"", withNamespace), options(withNamespace));
        const std::string output = run.standardOutput + run.standardError;
        EXPECT_NE(run.exitStatus, 0) << output;
        EXPECT_THAT(output, HasSubstr(withNamespace ? namespaceCheck : listingCheck));
        if (withNamespace) {
            EXPECT_THAT(output, HasSubstr(home_ + "/something: Read-only file system"));
            EXPECT_FALSE(std::filesystem::exists(home_ + "/something"));
        } else {
            EXPECT_THAT(output, HasSubstr("FAILED: the suite changed the running user's home"));
            EXPECT_THAT(output, HasSubstr("> something\tf\t"));
            std::filesystem::remove(home_ + "/something");
        }
    }
}

// A folder mounted below the home (a private home's kept folder, a disk of its
// own) is read-only as the home is, and one that a later mount hides is no
// hindrance.
TEST_F(HomeCheckTest, WhatTheRunWritesInAMountBelowTheHomeFailsToo) {
    TemporaryDirectory hidden("wendar-hidden-");
    TemporaryDirectory shown("wendar-shown-");
    const std::string below = home_ + "/mounted below";
    std::filesystem::create_directories(below + "/hidden");
    ASSERT_EQ(::mount(hidden.path().c_str(), (below + "/hidden").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(shown.path().c_str(), below.c_str(), nullptr, MS_BIND, nullptr), 0);
    const auto run = ChildProcess::run(script("echo written >\"$HOME/mounted below/something\""), options(true));
    const std::string output = run.standardOutput + run.standardError;
    ::umount2(below.c_str(), MNT_DETACH);
    ::umount2((below + "/hidden").c_str(), MNT_DETACH);
    std::filesystem::remove_all(below);
    EXPECT_NE(run.exitStatus, 0) << output;
    EXPECT_THAT(output, HasSubstr(namespaceCheck));
    EXPECT_THAT(output, HasSubstr(below + "/something: Read-only file system"));
    EXPECT_FALSE(std::filesystem::exists(shown.file("something")));
}

// The source tree, the build, the compiler cache and the tests' temporary
// folder are written in any run.
TEST_F(HomeCheckTest, TheRunWritesOnlyWhereTheBuildAndTheTestsDo) {
    for (const bool withNamespace : {true, false}) {
        SCOPED_TRACE(withNamespace ? "read-only home" : "listing");
        const auto run = ChildProcess::run(script("echo source >\"$1/source\" && echo build >\"$1/build/built\" && "
                                                  "echo cache >\"$CCACHE_DIR/cached\" && echo test >\"$TMPDIR/test\"",
                                                  withNamespace),
                                           options(withNamespace));
        const std::string output = run.standardOutput + run.standardError;
        EXPECT_EQ(run.exitStatus, 0) << output;
        EXPECT_THAT(output, HasSubstr(withNamespace ? namespaceCheck : listingCheck));
        EXPECT_THAT(output, Not(HasSubstr("FAILED")));
        EXPECT_EQ(fileContents(clone_ + "/source"), "source\n");
        EXPECT_EQ(fileContents(build_ + "/built"), "build\n");
        EXPECT_EQ(fileContents(compilerCache_ + "/cached"), "cache\n");
        EXPECT_EQ(fileContents(temporary_.path() + "/test"), "test\n");
    }
}

// A second build, an editor or a shell writes in the home while the suite
// runs: none of that is the run's.
TEST_F(HomeCheckTest, WhatOtherProgramsWriteInTheHomeMeanwhileLeavesTheRunGreen) {
    TemporaryDirectory signals("wendar-signals-");
    ChildProcess::Options runOptions = options(true);
    runOptions.stderrToStdout = true;
    runOptions.setEnvironment.emplace_back("WENDAR_SIGNALS", signals.path());
    ChildProcess run(script("touch \"$WENDAR_SIGNALS/running\" && "
                            "while [ ! -e \"$WENDAR_SIGNALS/done\" ]; do sleep 0.05; done"),
                     runOptions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(signals.file("running")) && std::chrono::steady_clock::now() < deadline &&
           run.isRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(signals.file("running"))) << run.readAllStdout();
    std::filesystem::create_directories(home_ + "/.cache/ccache/0");
    writeFile(home_ + "/.cache/ccache/0/stats", "another build's");
    writeFile(home_ + "/.bash_history", "ls\n");
    writeFile(signals.file("done"), "");
    const std::string output = run.readAllStdout();
    EXPECT_EQ(run.wait(), 0) << output;
    EXPECT_THAT(output, HasSubstr(namespaceCheck));
    EXPECT_THAT(output, Not(HasSubstr("FAILED")));
}

// A folder of the run's own test programs (named after the run,
// WENDAR_TEST_RUN) that outlived its removal fails the run, named, and goes.
// Anything else new in the temporary folder that is named as the suite names
// its own ("wendar-") another program may have made meanwhile: it is named and
// leaves the run green; another run's program folder is not even named. What
// was there before the run is none of these, in any locale: the run compares
// its lists in the order it sorted them, C's, where capitals come first.
void HomeCheckTest::expectOnlyTheRunsOwnLeftoversFailIt(const std::string& locale) const {
    const std::string temporary = temporary_.path();
    const std::vector<std::string> before = {"wendar-A-before", "wendar-a-before"};
    struct Row {
        std::string what;
        std::string command;
        bool fails;
        std::string saying;
        std::string notSaying;
        // Left in the temporary folder by the command, and there after the run.
        std::string kept;
    };
    const std::vector<Row> rows{
        {"a folder of this run's programs left",
         "mkdir \"$TMPDIR/$WENDAR_TEST_RUN-abc\" && touch \"$TMPDIR/$WENDAR_TEST_RUN-abc/left\"", true,
         "FAILED: the suite left this in " + temporary + ":\n", "Not counted", ""},
        {"another program's folder", "mkdir \"$TMPDIR/wendar-Q-during\"", false,
         "Not counted: new in " + temporary +
             " during the run, but not made by this run's test programs:\n"
             "  wendar-Q-during\n",
         "FAILED", "wendar-Q-during"},
        {"another run's program folder", "mkdir \"$TMPDIR/wendar-1-abc\"", false, "", "wendar-1-abc",
         "wendar-1-abc"},
    };
    for (const std::string& name : before) {
        std::filesystem::create_directory(temporary + "/" + name);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = ChildProcess::run(script(row.command), options(true, locale));
        const std::string output = run.standardOutput + run.standardError;
        EXPECT_EQ(run.exitStatus != 0, row.fails) << output;
        EXPECT_THAT(output, HasSubstr(row.saying));
        EXPECT_THAT(output, Not(HasSubstr(row.notSaying)));
        if (row.fails) {
            EXPECT_THAT(output, ContainsRegex("\n  wendar-[0-9]+-abc\n    left\n"));
        }
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(temporary)) {
            left.push_back(entry.path().filename());
        }
        std::vector<std::string> expected = before;
        if (!row.kept.empty()) {
            expected.push_back(row.kept);
        }
        EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(expected));
        for (const std::string& name : before) {
            EXPECT_THAT(output, Not(HasSubstr(name)));
        }
        if (!row.kept.empty()) {
            std::filesystem::remove_all(temporary + "/" + row.kept);
        }
    }
}

TEST_F(HomeCheckTest, OnlyWhatTheRunsOwnProgramsLeftInTheTemporaryFolderFailsIt) {
    expectOnlyTheRunsOwnLeftoversFailIt("C");
}

// Turkish sorts letters as most languages do, without regard to case at first.
TEST_F(HomeCheckTest, TheTemporaryFolderIsJudgedTheSameInATurkishLocale) {
    if (locale_t turkish = ::newlocale(LC_ALL_MASK, turkishLocale, nullptr)) {
        ::freelocale(turkish);
    } else {
        GTEST_SKIP() << turkishLocaleMissing;
    }
    expectOnlyTheRunsOwnLeftoversFailIt(turkishLocale);
}

} // namespace
} // namespace wendar::test
