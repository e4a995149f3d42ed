// The agent over a slow link: the whole program runs in a network namespace of
// its own whose loopback carries 1 Mbit/s (in-own-slow-loopback.sh).
//
// A backend installed: the package, handed to the real KestroSSH at once, takes
// the agent half a minute to take in. A status asked meanwhile waits behind it,
// and the agent, alive and reading all along, must not be taken for stopped.
//
// A forward that uploads flat out beside the agent: the statuses asked
// meanwhile are answered soon, and the agent stays connected.
//
// An agent stopped while it takes a package in beside that upload: the session
// finds it stopped within its check and the few seconds the server takes to
// fill the agent's socket, not once the whole window has crossed the link.

#include "app/session/BackendRepositorySettings.h"
#include "platform/dispatch/ProcessHandle.h"
#include "tests/kestrossh/ServerSidePeers.h"
#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/CapturedStandardOutput.h"
#include "tests/support/FileContents.h"
#include "tests/support/FreePort.h"
#include "tests/support/LoopbackUpload.h"
#include "tests/support/ProcessList.h"
#include "tests/support/SlowLoopback.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using AgentState = BrowserSession::KestroAgentState;
using State = BrowserSession::AppBackendStatus::State;

namespace {

// A session whose local repository offers one backend, logged in over the slow
// link with the agent connected.
class SlowLinkEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = slowLoopbackMissing()) {
            GTEST_SKIP() << "The slow link cannot be made: " << *missing;
        }
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override {
        upload_.reset();
        sink_.reset();
        link_.reset();
        if (session_) {
            session_->tearDown(false);
            const pid_t kestrossh = kestrossh_;
            EXPECT_TRUE(DispatchQueue::runMainUntil([kestrossh] { return kill(kestrossh, 0) != 0; }, 30s));
        }
    }

    // Offers the backend <name> (its package <name>.tar in the repository's
    // folder, if any), logs in and waits until the agent is connected and has
    // told the backend's state.
    void connectOffering(const std::string& name) {
        makeBackendDatabase(local_.base() + "/webapps.db",
                            backendRow(name, name, name + ".tar", freeLoopbackPort(), "1700000000"));
        BackendRepositorySettings::shared().setLocalBackendsEnabled(true);
        BackendRepositorySettings::shared().saveRepositoryStrings({local_.path()});
        session_ = world->createSession(world->savedServer(SavedServer::AuthenticationMethod::password),
                                        world->sshd().password());
        kestrossh_ = session_->kestroSSHProcessID();
        auto login = start(session_->connect());
        ASSERT_TRUE(finishes(login, 120s));
        ASSERT_FALSE(login->error);
        ASSERT_TRUE(agentConnectedAfterLogin(*session_, 180s)) << session_->kestroAgentState().message();
        backend_ = name + ".L" + BackendCatalogue::localBackendUUID().substr(0, 8);
        ASSERT_TRUE(waitFor([&] { return stateOf() == State::notInstalled(); }, 120s));
        session_->onKestroAgentStateChanged = [this](const AgentState& state) { announced_.push_back(state); };
    }

    // Writes a package <name>.tar of bytes (4 MiB) that no compression shrinks
    // into the local repository's folder.
    void writePackage(const std::string& name, size_t bytes = 4 * 1024 * 1024) {
        TemporaryDirectory source("wendar-slow-package-");
        writeTextFile(source.file("page.in"), "hello over a slow link\n");
        ASSERT_EQ(std::system(("head -c " + std::to_string(bytes) + " /dev/urandom > '" +
                               source.file("bulk.bin") + "' && tar -C '" + source.path() + "' -cf '" +
                               local_.base() + "/" + name + ".tar' page.in bulk.bin")
                                  .c_str()),
                  0);
    }

    // From here only the SSH connection is slow, and a forward uploads flat out
    // over it: the forward's own ends feed it faster than it drains.
    void uploadOverTheSlowLink() {
        try {
            link_.emplace(world->sshd().port());
        } catch (const std::runtime_error& error) {
            GTEST_SKIP() << "The slow link cannot be made: " << error.what();
        }
        sink_ = ServerSidePeer::tcpServer(world->sshd(), {"sink"});
        auto forward = start(session_->setupPortForwarding({"127.0.0.1", sink_->port()}, std::nullopt));
        ASSERT_TRUE(finishes(forward, 60s));
        ASSERT_FALSE(forward->error);
        upload_ = std::make_unique<LoopbackUpload>(forward->value->localPort);
        ASSERT_TRUE(
            waitFor([] { return loopbackBytesQueuedTowards(world->sshd().port()) >= 32 * 1024; }, 60s))
            << upload_->sent() << " bytes written into the forward";
    }

    // Installs the offered backend and waits until the session has handed its
    // package over to KestroSSH.
    void installUntilHandedOver(const CapturedStandardOutput& output) {
        session_->installBackend(backend_, false);
        const std::string handedOver =
            "BrowserSession " + session_->serverID() + ": sent kestroagent command INSTALL " + backend_;
        ASSERT_TRUE(waitFor([&] { return output.contains(handedOver); }, 120s)) << output.text();
    }

    // Waits until the agent has answered every version question that the
    // session sent since output began (the one at the connection's start and
    // the one after the first status among them). The session counts answers,
    // not which question each answers: an answer still on its way when a later
    // question leaves passes for that question's answer, and nothing is then
    // awaited from the agent.
    void waitUntilEveryQuestionIsAnswered(const CapturedStandardOutput& output) {
        const std::string prefix = "BrowserSession " + session_->serverID() + ": ";
        auto count = [](const std::string& text, const std::string& line) {
            size_t found = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
                ++found;
            }
            return found;
        };
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string text = output.text();
                return count(text, prefix + "kestroagent version ") >=
                       count(text, prefix + "sent VERSION query");
            },
            120s))
            << output.text();
    }

    std::optional<State> stateOf() const {
        auto found = session_->backendStatusByIdentifier().find(backend_);
        return found == session_->backendStatusByIdentifier().end() ? std::nullopt
                                                                    : std::optional(found->second.state);
    }

    ScopedLocalRepository local_;
    std::shared_ptr<BrowserSession> session_;
    pid_t kestrossh_ = 0;
    // The offered backend's identifier.
    std::string backend_;
    // The agent's states announced since it was connected.
    std::vector<AgentState> announced_;
    std::optional<SlowLinkOnPort> link_;
    std::unique_ptr<ServerSidePeer> sink_;
    std::unique_ptr<LoopbackUpload> upload_;
};

} // namespace

TEST_F(SlowLinkEndToEndTest, AnInstallOnASlowLinkEndsInstalledWithTheAgentConnectedAndNotRebuilt) {
    ASSERT_NO_FATAL_FAILURE(writePackage("slow"));
    ASSERT_NO_FATAL_FAILURE(connectOffering("slow"));

    std::optional<std::string> log;
    {
        CapturedStandardOutput output;
        // Handed over to KestroSSH; then the start page asks, as it does when shown.
        ASSERT_NO_FATAL_FAILURE(installUntilHandedOver(output));
        idleFor(500ms);
        session_->refreshBackendStatus(backend_);
        waitFor([&] { return stateOf() == State::stopped() || stateOf()->stateCase() == State::Case::error; },
                300s);
        // Long enough for a verdict on a status that the agent answered late.
        idleFor(6s);
        log = output.text();
    }
    EXPECT_EQ(stateOf(), State::stopped()) << *log;
    EXPECT_EQ(session_->kestroAgentState(), AgentState::connected()) << *log;
    EXPECT_TRUE(announced_.empty()) << announced_.front().message();
    EXPECT_EQ(log->find("kestroagent did not answer its VERSION query in time"), std::string::npos) << *log;
    EXPECT_EQ(log->find("starting kestroagent auto-update"), std::string::npos) << *log;
}

// KestroSSH gives up on an agent that takes in nothing for 30 s while more
// than its intake bound (8 MiB) waits for it. An agent that was idle longer
// than that before a package came has not been slow to take the package in:
// its channel stays open, and the install ends installed.
TEST_F(SlowLinkEndToEndTest, AnAgentIdleLongerThanKestroSSHsPatienceTakesInAPackageAboveItsIntakeBound) {
    const size_t servicesBefore = world->serviceLog().size();
    ASSERT_NO_FATAL_FAILURE(writePackage("rested", 9 * 1024 * 1024));
    ASSERT_NO_FATAL_FAILURE(connectOffering("rested"));
    // Nothing asked of the agent for longer than KestroSSH's patience.
    idleFor(32s);

    std::optional<std::string> log;
    {
        CapturedStandardOutput output;
        ASSERT_NO_FATAL_FAILURE(installUntilHandedOver(output));
        waitFor([&] { return stateOf() == State::stopped() || stateOf()->stateCase() == State::Case::error; },
                300s);
        // Long enough for a verdict on a question that the agent answered late.
        idleFor(6s);
        log = output.text();
    }
    const std::string services = world->serviceLog().substr(servicesBefore);
    EXPECT_EQ(services.find("the agent took in nothing"), std::string::npos) << services;
    EXPECT_EQ(stateOf(), State::stopped()) << *log;
    EXPECT_EQ(session_->kestroAgentState(), AgentState::connected()) << *log;
    EXPECT_TRUE(announced_.empty()) << announced_.front().message();
}

TEST_F(SlowLinkEndToEndTest, TheAgentAnswersStatusesAndStaysConnectedWhileAForwardUploads) {
    ASSERT_NO_FATAL_FAILURE(connectOffering("asked"));
    ASSERT_NO_FATAL_FAILURE(uploadOverTheSlowLink());
    if (IsSkipped()) {
        return;
    }

    std::string log;
    {
        CapturedStandardOutput output;
        // Each status is followed by the check of the agent's version.
        auto versionsTold = [&output] {
            const std::string text = output.text();
            size_t count = 0;
            for (size_t at = text.find("kestroagent version "); at != std::string::npos;
                 at = text.find("kestroagent version ", at + 1)) {
                ++count;
            }
            return count;
        };
        for (int i = 0; i < 3; ++i) {
            const size_t before = versionsTold();
            session_->refreshBackendStatus(backend_);
            ASSERT_TRUE(waitFor(
                [&] {
                    return versionsTold() > before || session_->kestroAgentState() != AgentState::connected();
                },
                120s))
                << output.text();
        }
        // Long enough for a verdict on a question answered late.
        idleFor(6s);
        log = output.text();
    }
    EXPECT_EQ(session_->kestroAgentState(), AgentState::connected()) << log;
    EXPECT_TRUE(announced_.empty()) << announced_.front().message();
    EXPECT_EQ(log.find("kestroagent did not answer its VERSION query in time"), std::string::npos) << log;
}

namespace {

// The agent the session started on the server: run by the server's throwaway
// account from the agent's folder in that account's home. Held by a pidfd that
// is checked again once open, so a signal reaches that agent or nothing.
std::shared_ptr<ProcessHandle> agentProcessOf(const SshdServer& sshd) {
    struct stat home {};
    if (::stat(sshd.userHome().c_str(), &home) != 0) {
        return nullptr;
    }
    std::error_code error;
    const auto binary =
        std::filesystem::weakly_canonical(sshd.userHome() + "/.kestroagent/kestroagent", error);
    auto runsTheAgent = [&](pid_t pid) {
        std::error_code unreadable;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable) == binary;
    };
    for (const ProcessIdentity& process : ProcessList::ownedBy(home.st_uid)) {
        if (!runsTheAgent(process.pid)) {
            continue;
        }
        auto handle = ProcessHandle::open(process.pid);
        if (handle && !handle->hasEnded() && runsTheAgent(process.pid)) {
            return handle;
        }
    }
    return nullptr;
}

} // namespace

TEST_F(SlowLinkEndToEndTest, AnAgentStoppedWhileItTakesAPackageInIsFoundStoppedSoon) {
    ASSERT_NO_FATAL_FAILURE(writePackage("halted"));
    CapturedStandardOutput output;
    ASSERT_NO_FATAL_FAILURE(connectOffering("halted"));
    ASSERT_NO_FATAL_FAILURE(uploadOverTheSlowLink());
    if (IsSkipped()) {
        return;
    }
    const std::shared_ptr<ProcessHandle> agent = agentProcessOf(world->sshd());
    ASSERT_TRUE(agent) << "no agent process of the server's account";

    // On a busy machine the answers of the connection's start can come after
    // the install's question left: the question behind the package must be
    // the only one awaited.
    ASSERT_NO_FATAL_FAILURE(waitUntilEveryQuestionIsAnswered(output));
    ASSERT_NO_FATAL_FAILURE(installUntilHandedOver(output));
    // The package takes the agent a minute to take in beside the upload.
    idleFor(2s);
    ASSERT_TRUE(agent->sendSignal(SIGSTOP));
    struct Continued {
        const ProcessHandle& agent;
        ~Continued() { agent.sendSignal(SIGCONT); }
    } continued{*agent};
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor([&] { return session_->kestroAgentState() != AgentState::connected(); }, 180s))
        << output.text();
    const double found = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count();
    std::printf("[ the agent stopped while it took a package in ] found stopped %.1f s after\n", found);
    // Its check of 5 s, and the few seconds that the server's socket to the
    // agent takes to fill at the agent's share of the link; the whole window
    // would take half a minute more.
    EXPECT_LE(found, 20.0) << output.text();
    EXPECT_TRUE(
        output.contains("BrowserSession " + session_->serverID() +
                        ": kestroagent did not answer its VERSION query in time: taking it as stopped"))
        << output.text();
}
