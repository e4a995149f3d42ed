// From template to page: the real shell under Xvfb with a logged-in session
// (services on a private bus, the real KestroSSH, sshd on loopback) and the
// agent built on the server. A project is made from each carried template in
// the "New Backend App" window of a browser tab, packed into a local repository
// with a webapps.db, and the "Settings" window points the open session at it;
// each backend then installs, builds and runs through the agent, and its page
// loads in a tab.

#include "tests/session/BackendRepositoryFixtures.h"
#include "tests/session/SessionEndToEnd.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/window/GtkTestSupport.h"

#include "app/content/BrowserContentView.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/ApplicationResources.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/session/BackendRepositorySettings.h"
#include "app/shell/BackendTemplate.h"
#include "app/shell/NewBackendProjectWindowController.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/BrowserWindowController.h"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <filesystem>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using Method = SavedServer::AuthenticationMethod;
using AgentState = BrowserSession::KestroAgentState;
using State = BrowserSession::AppBackendStatus::State;
namespace fs = std::filesystem;

namespace {

// Polls until the session reports the identifier in the wanted state, and returns false once the
// limit passes. A backend with no status entry yet counts as not reached.
bool reaches(BrowserSession& session, const std::string& identifier, State::Case wanted,
             std::chrono::milliseconds limit) {
    return waitFor(
        [&] {
            auto found = session.backendStatusByIdentifier().find(identifier);
            return found != session.backendStatusByIdentifier().end() && found->second.state.stateCase() == wanted;
        },
        limit);
}

// Only used in failure messages: it shows the error text when there is one.
std::string describeState(BrowserSession& session, const std::string& identifier) {
    auto found = session.backendStatusByIdentifier().find(identifier);
    if (found == session.backendStatusByIdentifier().end()) {
        return "no status";
    }
    const auto& state = found->second.state;
    return state.stateCase() == State::Case::error ? "error: " + state.message() : "another state";
}

// Types into the tab's address bar and presses Return.
void typeAddress(BrowserWindowController& tab, const std::string& text) {
    AddressBarView& bar = tab.tabPageView().addressBar();
    // The edit field is written only after the bar has finished switching into editing.
    bar.beginEditing();
    ASSERT_TRUE(waitFor([&] { return !bar.isTransitioningToEdit(); }));
    bar.editField().set_text(text);
    // Emitting "activate" is what pressing Return does in the entry.
    g_signal_emit_by_name(bar.editField().gobj(), "activate");
}

} // namespace

TEST(BackendTemplatesEndToEndTest, AProjectFromEachTemplateInstallsRunsAndLoadsInATab) {
    initGtk();
    TemporaryDirectory config("wendar-templates-config-");
    // Settings and configuration go to a throwaway folder, and GSETTINGS_BACKEND=memory keeps
    // GSettings writes in memory.
    ScopedEnvironmentVariable configVariable("XDG_CONFIG_HOME", config.path());
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // The process id in the application id keeps concurrent runs from claiming the same bus name.
    AppDelegate shell("dev.zorvane.WendarTemplatesTest" + std::to_string(getpid()));
    ASSERT_TRUE(shell.application()->register_application());
    // Stops the process from exiting if its D-Bus connection closes.
    g_dbus_connection_set_exit_on_close(g_application_get_dbus_connection(G_APPLICATION(shell.application()->gobj())),
                                        FALSE);

    // The session starts on an empty repository with local backends off.
    ScopedLocalRepository local;
    // Starting from an empty repository means the session holds no definitions, so the later check
    // that the count equals made.size() sees only these packages.
    TemporaryDirectory emptyRepository("wendar-empty-repository-");
    BackendRepositorySettings& settings = BackendRepositorySettings::shared();
    settings.setLocalBackendsEnabled(false);
    settings.saveRepositoryStrings({emptyRepository.path()});

    auto session = world->createSession(world->savedServer(Method::password), world->sshd().password());
    auto login = start(session->connect());
    ASSERT_TRUE(finishes(login, 45s));
    ASSERT_FALSE(login->error);
    // The agent has to be reported as not installed before installAndConnectAgent is called.
    ASSERT_TRUE(waitFor([&] { return session->kestroAgentState() == AgentState::notInstalled(); }, 45s));
    session->installAndConnectAgent();
    auto tab = shell.openBrowserWindow(session);

    // A project from each template, made in the tab's "New Backend App" window.
    TemporaryDirectory projects("wendar-template-projects-");
    const auto templates = BackendTemplate::loadTemplates(applicationResourcesFolder());
    ASSERT_GE(templates.size(), 2u);
    struct Made {
        std::string identifier;
        std::string title;
    };
    std::vector<Made> made;
    std::string rows;
    // The loop index selects the pop-up row, so the test relies on the pop-up listing templates in
    // loadTemplates order.
    for (size_t index = 0; index < templates.size(); index++) {
        const BackendTemplate& backendTemplate = templates[index];
        SCOPED_TRACE(backendTemplate.manifest.displayName);
        tab->showNewBackendProjectWindow();
        auto* window = dynamic_cast<NewBackendProjectWindowController*>(tab->backendAuthoringWindowController());
        ASSERT_NE(window, nullptr);
        auto& view = window->creationViewController();
        view.templatePopUp.set_selected(static_cast<guint>(index));
        view.useDirectory(projects.path());
        view.projectNameField.set_text(backendTemplate.manifest.defaultProjectName);
        click(view.createButton);
        // A created alert means success; otherwise the error label's text explains the failure.
        ASSERT_NE(view.createdAlert(), nullptr) << view.errorLabel.get_text();
        respond(GTK_WIDGET(view.createdAlert()), "close");
        // Waits for the window to go, so that the next pass opens a new one.
        ASSERT_TRUE(waitFor([&] { return tab->backendAuthoringWindowController() == nullptr; }));

        // Packed as a repository package, built and run by the project's own scripts.
        const fs::path project = fs::path(projects.path()) / backendTemplate.manifest.defaultProjectName;
        ASSERT_TRUE(fs::is_regular_file(project / "build.sh"));
        const std::string identifier = "template" + std::to_string(index);
        const std::string package = identifier + ".tar";
        // "-C project ." stores the contents at the archive root, so "./build.sh" and "./run.sh"
        // resolve inside the unpacked package.
        const std::string pack = "tar -C '" + project.string() + "' -cf '" + local.base() + "/" + package + "' .";
        ASSERT_EQ(std::system(pack.c_str()), 0) << pack;
        // The first webapps row names the package and the run command. The build command is stored
        // as step 1 for the same identifier. The display name is kept, because the page title is
        // later compared with it.
        rows += "INSERT INTO webapps VALUES ('" + identifier + "', '" + backendTemplate.manifest.displayName +
                "', 'From a template', '1.0', '" + package + "', './run.sh', 1700000000);\n" +
                "INSERT INTO webapp_build_commands VALUES ('" + identifier + "', 1, './build.sh');\n";
        // The session's identifier appends ".L" and the first eight characters of the local
        // backend UUID, so "template0" becomes "template0.L" followed by those eight characters.
        made.push_back({identifier + ".L" + BackendCatalogue::localBackendUUID().substr(0, 8),
                        backendTemplate.manifest.displayName});
    }
    // The database is written once, after every package, so it holds all the rows.
    makeBackendDatabase(local.base() + "/webapps.db", rows);

    // The "Settings" window points the open session at the local repository.
    shell.application()->activate_action("showPreferences");
    ASSERT_NE(shell.preferencesWindowController, nullptr);
    auto& repositories = shell.preferencesWindowController->repositoriesViewController();
    ASSERT_TRUE(waitFor([&] { return shell.preferencesWindowController->window().get_mapped(); }));
    // Local backends must be switched on, or the local repository's packages would not be offered.
    repositories.localBackendsCheckbox.set_active(true);
    Gtk::Entry* row = repositories.rowField(0);
    ASSERT_NE(row, nullptr);
    row->set_text(local.path());
    // Activating the row's entry commits the path, like pressing Return in it.
    g_signal_emit_by_name(row->gobj(), "activate");
    saveSnapshot(shell.preferencesWindowController->window(), "templates-settings-local-repository");
    ASSERT_TRUE(waitFor(
        [&] { return session->backendDefinitionsLoaded() && session->backendDefinitions().size() == made.size(); },
        45s));
    for (const Made& backend : made) {
        EXPECT_TRUE(session->backendDefinitions().contains(backend.identifier)) << backend.identifier;
    }
    shell.preferencesWindowController->close();

    // Standard output is captured while the agent connects, so a failure can print what was
    // written. The second GetCapturedStdout ends the capture on success.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(waitFor(
        [&] {
            return session->kestroAgentState() == AgentState::connected() ||
                   session->kestroAgentState().stateCase() == AgentState::Case::error;
        },
        45s));
    ASSERT_EQ(session->kestroAgentState(), AgentState::connected()) << testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStdout();

    for (const Made& backend : made) {
        SCOPED_TRACE(backend.title);
        session->installBackend(backend.identifier, false);
        // Reaching "stopped" after installBackend is taken as installed and built.
        ASSERT_TRUE(reaches(*session, backend.identifier, State::Case::stopped, 45s))
            << describeState(*session, backend.identifier);
        session->startBackend(backend.identifier);
        ASSERT_TRUE(reaches(*session, backend.identifier, State::Case::running, 45s))
            << describeState(*session, backend.identifier);
        ASSERT_TRUE(waitFor([&] { return session->hostedAppsByBackend().contains(backend.identifier); }, 45s));
        // The port of the backend's first hosted app.
        const int port = session->hostedAppsByBackend().at(backend.identifier).at(0).port;

        // The app's port typed into the address bar loads its page.
        typeAddress(*tab, std::to_string(port));
        BrowserContentView& content = *BrowserContentView::of(tab->contentView());
        ASSERT_TRUE(waitFor(
            [&] {
                // The page counts as loaded once the web view is shown, has stopped loading, and
                // has the template's display name as its title.
                return content.visiblePage() == "web" && content.currentPageTitle() == backend.title &&
                       !webkit_web_view_is_loading(content.webView());
            },
            45s))
            << content.currentPageTitle();
        // &backend - made.data() is the backend's index, for example 0 for the first, so each
        // backend gets its own snapshot names.
        saveSnapshot(*tab->tabGroup(), "templates-page-" + std::to_string(&backend - made.data()));
        saveWebViewSnapshot(content.webView(), "templates-page-rendering-" + std::to_string(&backend - made.data()));
        // Each backend is stopped before the next one starts.
        session->stopBackend(backend.identifier);
        EXPECT_TRUE(reaches(*session, backend.identifier, State::Case::stopped, 45s));
    }

    tab->close();
    session->tearDown(false);
    // Runs the events queued by closing and tearing down before the objects go out of scope.
    runPendingEvents();
}
