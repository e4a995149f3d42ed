// The two local sockets of the running application, end to end: the real shell
// under Xvfb with its listeners started at launch, the services on a private
// bus (the sockets in the private home's data folder, the network proxy, the
// real KestroSSH), sshd on loopback with a web page served on the server, and
// outside programs that speak to the sockets: a Python client for external
// content and a plain socket for repository updates.

#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/ServerSideHttpServer.h"
#include "tests/support/SystemPython.h"
#include "tests/window/GtkTestSupport.h"

#include "app/session/SavedServer.h"
#include "app/shell/AppDelegate.h"
#include "app/session/BackendRepositorySettings.h"
#include "app/shell/ExternalContentHandOff.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/BrowserWindowController.h"
#include "app/content/BrowserContentView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/values/UUID.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using nlohmann::json;

namespace {

// The application's data folder in the (private) home of the password database.
std::string applicationDataFolder() { return std::string(getpwuid(getuid())->pw_dir) + "/Library/dev.zorvane.Wendar"; }

mode_t modeOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}


// Runs the outside client to its end while the application's main loop goes on.
json askForContent(const std::string& url, const std::vector<std::string>& hosts) {
    std::vector<std::string> arguments{systemPython,
                                       std::string(std::getenv("WENDAR_SOURCE_DIR")) +
                                           "/tests/shell/external_content_client.py",
                                       applicationDataFolder() + "/external_content.sock", url};
    arguments.insert(arguments.end(), hosts.begin(), hosts.end());
    ChildProcess client(arguments);
    EXPECT_TRUE(waitFor([&] { return client.exitStatusIfExited().has_value(); }, 45s)) << "the client still waits";
    const std::string output = client.readAllStdout();
    EXPECT_EQ(client.wait(), 0) << output;
    return json::parse(output, nullptr, false);
}

// What arrived on a descriptor handed to the framework, up to the length of
// expected (the peer may still be connected, so the read stops there).
std::string receivedBytes(int fd, size_t length) {
    std::string bytes;
    char buffer[256];
    while (bytes.size() < length) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0) {
            break;
        }
        ssize_t count = recv(fd, buffer, std::min(sizeof buffer, length - bytes.size()), MSG_DONTWAIT);
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
}

// The application's open sockets, as the kernel lists its descriptors. Only
// sockets count: the toolkits open files of their own (the web engine's memory
// monitor, caches) once, at times of their own.
std::multiset<std::string> openSockets() {
    std::multiset<std::string> sockets;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:")) {
            sockets.insert(target);
        }
    }
    return sockets;
}

// The sockets open now that were not before.
std::string newSockets(const std::multiset<std::string>& before) {
    std::string listed;
    const auto now = openSockets();
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    for (const auto& target : added) {
        listed += " " + target;
    }
    return listed;
}

bool acceptsTCP(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

void notifyRepositoryUpdate(const std::string& repositoryPath) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = applicationDataFolder() + "/repository_updates.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    const std::string message = json{{"repositoryPath", repositoryPath}}.dump() + "\n";
    ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    close(fd); // the notification ends with the stream
}

// A local backend repository's database, written with the sqlite3 tool.
void writeRepositoryDatabase(const std::string& path, const std::vector<std::string>& identifiers) {
    std::string script = "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, "
                         "package_path TEXT, run_command TEXT, updated_at);"
                         "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, "
                         "command TEXT);";
    for (const std::string& identifier : identifiers) {
        script += "INSERT INTO webapps VALUES ('" + identifier + "', '" + identifier + "', '', '1.0', '" + identifier +
                  ".tar', 'true', 0);";
    }
    std::filesystem::remove(path);
    ChildProcess::checkedOutput({"sqlite3", path, script});
}

class LocalSocketsEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        accessibility = new ScopedEnvironmentVariable("GTK_A11Y", "none");
        initGtk();
    }
    static void TearDownTestSuite() { delete accessibility; }
    static inline ScopedEnvironmentVariable* accessibility = nullptr;
};

} // namespace

TEST_F(LocalSocketsEndToEndTest, AnOutsideProgramGetsAWindowOfItsPageAndARepositoryUpdateReloadsTheSession) {
    const ServerSideHttpServer page(
        world->sshd(), {{"index.html", "<html><head><title>External content page</title></head>"
                                       "<body style=\"font: 32px sans-serif\"><h1>Shown for an outside program</h1>"
                                       "</body></html>"}});
    const std::string url = "http://localhost:" + std::to_string(page.port()) + "/";

    // The saved servers: the fixture's server without a user name, one that has
    // a user name (never serves outside requests) and a password server whose
    // password is not remembered.
    const SavedServer server = world->savedServer(Method::automatic);
    SavedServer withUser;
    withUser.hostname = "buildbox";
    withUser.username = "dev";
    SavedServer passwordOnly;
    passwordOnly.hostname = "password-only.example";
    passwordOnly.authentication.method = Method::password;
    UserDefaults::standard().set(DefaultsValue(DefaultsValue::Array{DefaultsValue(withUser.dictionaryRepresentation()),
                                                                    DefaultsValue(server.dictionaryRepresentation()),
                                                                    DefaultsValue(passwordOnly.dictionaryRepresentation())}),
                                 "SavedServers");

    // The application as it starts: its launch starts both listeners.
    AppDelegate shell("dev.zorvane.WendarLocalSocketsTest" + std::to_string(getpid()));
    ASSERT_TRUE(shell.application()->register_application());
    g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(G_APPLICATION(shell.application()->gobj())),
                                        FALSE);
    shell.application()->activate();
    ASSERT_TRUE(waitFor([&] { return shell.externalContentHandOff != nullptr; }, 10s));
    ExternalContentHandOff& handOff = *shell.externalContentHandOff;
    ASSERT_TRUE(waitFor([&] {
        return handOff.externalContentListener().isListening() && handOff.repositoryUpdateServer().isListening();
    }, 30s));
    // Only this user reaches the sockets.
    EXPECT_EQ(modeOf(applicationDataFolder()), S_IFDIR | 0700);
    EXPECT_EQ(modeOf(applicationDataFolder() + "/external_content.sock"), S_IFSOCK | 0600);
    EXPECT_EQ(modeOf(applicationDataFolder() + "/repository_updates.sock"), S_IFSOCK | 0600);

    // A local backend repository with one backend, read by the processes service.
    const std::string backends = applicationDataFolder() + "/backends";
    const std::string repository = backends + "/external-test";
    const std::string base = std::filesystem::exists(backends + "/v0") ? repository + "/v0" : repository;
    std::filesystem::create_directories(base);
    writeRepositoryDatabase(base + "/webapps.db", {"notes"});
    BackendRepositorySettings::shared().setLocalBackendsEnabled(true);
    BackendRepositorySettings::shared().saveRepositoryStrings({repository});
    const std::string localSuffix = ".L" + BackendCatalogue::localBackendUUID().substr(0, 8);

    // The host name in another case still names the saved server.
    std::string spelledOtherwise = server.hostname;
    std::transform(spelledOtherwise.begin(), spelledOtherwise.end(), spelledOtherwise.begin(), ::toupper);
    json exchange = askForContent(url, {spelledOtherwise});
    ASSERT_TRUE(exchange.is_object());
    const json& initial = exchange["initial"][0];
    ASSERT_EQ(initial.value("success", false), true) << exchange.dump();
    EXPECT_EQ(initial.size(), 3u) << "exactly success, networkProxyPort and connectionId";
    const std::string connectionId = initial.value("connectionId", "");
    EXPECT_EQ(UUID::parse(connectionId)->uuidString(), connectionId);
    EXPECT_TRUE(acceptsTCP(initial.value("networkProxyPort", 0))) << "the network proxy listens on the port";
    EXPECT_EQ(exchange["second"]["0"], json({{"success", true}}));

    // A new browser window of that server, with a session that logged in for it.
    ASSERT_EQ(shell.sessions().size(), 1u);
    std::shared_ptr<BrowserSession> session = shell.sessions().session(server.id.uuidString());
    ASSERT_EQ(shell.browserWindowControllers.size(), 1u);
    std::shared_ptr<BrowserWindowController> window = shell.browserWindowControllers[0];
    EXPECT_EQ(window->session, session);
    // The hand-off forgets the request once its second connection has been answered.
    EXPECT_TRUE(waitFor([&] { return handOff.pendingExternalConnections().empty(); }, 10s));

    // Both connections reached the window's framework view, each with the bytes
    // that followed its request, and the first one still carries the client's data.
    KestroframeView* frameworkView = BrowserContentView::of(window->contentView())->externalContentView();
    ASSERT_NE(frameworkView, nullptr);
    ASSERT_TRUE(waitFor([&] { return frameworkView->externalPluginSocket() >= 0; }, 10s));
    EXPECT_EQ(receivedBytes(frameworkView->externalInfrastructureSocket(), 100), "infrastructure 0;after 0;");
    EXPECT_EQ(receivedBytes(frameworkView->externalPluginSocket(), 100), "plugin 0;");

    // The window shows the requested page, through a forward of the session.
    auto& web = dynamic_cast<BrowserContentView&>(window->tabPageView().content());
    ASSERT_TRUE(waitFor([&] {
        return web.title() == std::optional<std::string>("External content page") &&
               !webkit_web_view_is_loading(web.webView());
    }, 45s)) << "shown: " << (web.currentURL() ? web.currentURL()->absoluteString() : "nothing");
    EXPECT_EQ(window->tabPageView().originalRemoteURL()->absoluteString(), url);
    EXPECT_EQ(session->portMappings().count(BrowserSession::RemoteEndpoint{"localhost", page.port()}), 1u);
    BrowserTabGroupWindow* group = shell.tabGroup(session->serverID());
    ASSERT_NE(group, nullptr);
    saveSnapshot(*group, "local-sockets-external-content-window");
    saveWebViewSnapshot(web.webView(), "local-sockets-external-content-page");

    // Two requests for the same page at once: each second connection completes
    // its own request, in a window of its own, with the live session.
    const pid_t kestroSSH = session->kestroSSHProcessID();
    exchange = askForContent(url, {server.hostname, server.hostname});
    ASSERT_EQ(exchange["initial"].size(), 2u) << exchange.dump();
    EXPECT_NE(exchange["initial"][0].value("connectionId", ""), exchange["initial"][1].value("connectionId", ""));
    EXPECT_EQ(exchange["second"]["0"], json({{"success", true}}));
    EXPECT_EQ(exchange["second"]["1"], json({{"success", true}}));
    ASSERT_EQ(shell.browserWindowControllers.size(), 3u);
    EXPECT_EQ(shell.sessions().session(server.id.uuidString()), session);
    EXPECT_EQ(session->kestroSSHProcessID(), kestroSSH) << "the live session is reused";
    std::set<std::string> completed;
    for (size_t index : {1u, 2u}) {
        KestroframeView* view = BrowserContentView::of(shell.browserWindowControllers[index]->contentView())->externalContentView();
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(waitFor([&] { return view->externalPluginSocket() >= 0; }, 10s));
        const std::string plugin = receivedBytes(view->externalPluginSocket(), 9);
        ASSERT_EQ(plugin.substr(0, 7), "plugin ");
        const std::string request = plugin.substr(7, 1);
        EXPECT_EQ(receivedBytes(view->externalInfrastructureSocket(), 100),
                  "infrastructure " + request + ";after " + request + ";");
        completed.insert(request);
    }
    EXPECT_EQ(completed, (std::set<std::string>{"0", "1"}));

    // Requests that no saved server may serve get their reason and open nothing.
    exchange = askForContent(url, {"BUILDBOX", "password-only.example", "nowhere"});
    EXPECT_EQ(exchange["initial"],
              json::parse(R"([{"success":false,"errorMessage":"No saved server matching 'BUILDBOX'"},
                              {"success":false,"errorMessage":"Server 'password-only.example' requires a password. Please connect manually first."},
                              {"success":false,"errorMessage":"No saved server matching 'nowhere'"}])"));
    EXPECT_TRUE(exchange["second"].empty());
    EXPECT_EQ(shell.browserWindowControllers.size(), 3u);
    EXPECT_EQ(shell.sessions().size(), 1u);

    // A program changes the local repository and says so: the live session
    // reloads its catalogue and finds the new backend.
    ASSERT_TRUE(waitFor([&] { return session->backendDefinitions().contains("notes" + localSuffix); }, 30s));
    writeRepositoryDatabase(base + "/webapps.db", {"notes", "diary"});
    idleFor(500ms); // no reload without a notification
    EXPECT_FALSE(session->backendDefinitions().contains("diary" + localSuffix)) << "reloaded without a notification";
    notifyRepositoryUpdate(repository);
    EXPECT_TRUE(waitFor([&] { return session->backendDefinitions().contains("diary" + localSuffix); }, 30s));

    // A hundred outside requests, each window closed by its tab's close button
    // afterwards, leave the application's sockets where they were: each
    // window's framework view gives its two connections back when it closes.
    const std::string unparsable = "not a page address";
    auto closeNewWindows = [&](size_t keep) {
        while (shell.browserWindowControllers.size() > keep) {
            // Only what a user's click has: the tab, not its controller.
            const size_t open = shell.browserWindowControllers.size();
            KestroframeView* view = BrowserContentView::of(shell.browserWindowControllers.back()->contentView())->externalContentView();
            AdwTabPage* tab = shell.browserWindowControllers.back()->tabPage();
            ASSERT_NE(view, nullptr);
            ASSERT_TRUE(waitFor([&] { return view->externalPluginSocket() >= 0; }, 10s));
            shell.tabGroup(session->serverID())->closePage(tab);
            ASSERT_TRUE(waitFor([&] { return shell.browserWindowControllers.size() < open; }, 10s));
        }
    };
    const size_t windowsBefore = shell.browserWindowControllers.size();
    const std::vector<std::string> tenRequests(10, server.hostname);
    // One round first, so that what the application makes once (connections to
    // the services, the proxy) is in the count it starts from.
    askForContent(unparsable, tenRequests);
    closeNewWindows(windowsBefore);
    idleFor(300ms); // what the closed windows held is let go before the count starts
    const std::multiset<std::string> socketsBefore = openSockets();
    for (int round = 0; round < 10; ++round) {
        exchange = askForContent(unparsable, tenRequests);
        ASSERT_EQ(exchange["second"].size(), 10u) << exchange.dump();
        ASSERT_EQ(shell.browserWindowControllers.size(), windowsBefore + 10);
        closeNewWindows(windowsBefore);
    }
    EXPECT_TRUE(handOff.pendingExternalConnections().empty());
    EXPECT_TRUE(waitFor([&] { return openSockets().size() <= socketsBefore.size(); }, 30s))
        << openSockets().size() << " sockets open, " << socketsBefore.size()
        << " before the requests; new:" << newSockets(socketsBefore);

    // Quitting ends the session and stops both listeners.
    shell.applicationWillTerminate();
    EXPECT_TRUE(shell.sessions().empty());
    EXPECT_FALSE(handOff.externalContentListener().isListening());
    EXPECT_FALSE(handOff.repositoryUpdateServer().isListening());
    std::filesystem::remove_all(repository);
}
