#pragma once

#include "app/content/ServerWebsiteDataStores.h"
#include "app/servers/ServerConnectFlow.h"
#include "app/servers/ServerSelectionPresenter.h"
#include "app/session/SessionRegistry.h"
#include "app/session/SessionServices.h"
#include "app/shell/UpdateFeed.h"
#include "app/window/BrowserWindowHost.h"
#include "platform/defaults/NotificationCenter.h"

#include <gtkmm/application.h>
#include <giomm/menu.h>
#include <giomm/simpleaction.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendar {

class BackendRepositoriesWindowController;
class BrowserContentView;
class BrowserSession;
class BrowserTabGroupWindow;
class BrowserWindowController;
class Updater;
class UpdaterDelegateBridge;
class ExternalContentHandOff;

// The application's delegate: the one object that lives as long as the process.
// It owns the GtkApplication ("dev.zorvane.Wendar"; a second start activates the
// running instance), runs the launch and quit sequences, keeps the registry of
// live sessions and open browser windows, opens browser windows and shows the
// server selection window. It hands what the other parts need of it to them
// when it makes them: the session registry, itself as the browser windows'
// host, and the registry and windows as the server selection's shell.
//
// Main queue only.
class AppDelegate : public BrowserWindowHost {
public:
    static constexpr const char* applicationID = "dev.zorvane.Wendar";
    static constexpr const char* installUpdatesImmediatelyDefaultsKey = "DevelopInstallUpdatesImmediately";

    // One instance per process. id: the application id (tests use their own).
    explicit AppDelegate(const std::string& id = applicationID);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Runs the application until it quits; the result is the process's exit status.
    int run(int argc, char** argv);
    const Glib::RefPtr<Gtk::Application>& application() const { return application_; }

    // --- The registry
    // The website data of each saved server that a tab has shown; it outlives the windows.
    std::unique_ptr<ServerWebsiteDataStores> websiteDataStores = ServerWebsiteDataStores::inUserFolders();
    // The server selection window while it exists.
    std::unique_ptr<ServerSelectionPresenter> serverSelectionWindowController;
    // Every browser window's controller, in the order the windows were opened;
    // holding them here keeps a controller alive while its tab is open.
    std::vector<std::shared_ptr<BrowserWindowController>> browserWindowControllers;
    // At most one live session per saved server, under the server's id.
    SessionRegistry& sessions() { return sessions_; }

    bool installUpdatesImmediately = false;

    // Makes the server selection window's controller. By default an empty
    // "Select Server" window; the server selection replaces it.
    std::function<std::unique_ptr<ServerSelectionPresenter>()> makeServerSelectionWindowController;
    // Finds this delegate as the server selection's shell; null once it has gone.
    std::function<ServerSelectionShell*()> serverSelectionShell();

    // --- Application events (the GtkApplication's signals call these)
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // A start of the application while it runs (or the first start): shows the
    // server selection window when no window is visible. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // --- Commands
    void newDocument();
    void newTab();
    void showAllTabs();
    // The standard File and Window menu items: they act on the key window.
    void closeTab();
    void closeWindow();
    void minimizeWindow();
    void showPreviousTab();
    void showNextTab();

    // --- Application menus and their commands (AppDelegateMenus.cpp)
    // The product's web site and help page, opened in the default browser.
    static constexpr const char* productWebSite = "https://wendar.dev";
    static constexpr const char* helpPageAddress = "https://wendar.dev/help";

    // The menu bar, set on the application at launch.
    Glib::RefPtr<Gio::Menu> mainMenu;
    void installApplicationMenus();
    void installOpenLocationMenuItem();
    void installDevelopMenu();

    void focusAddressBar();
    void showWebInspector();
    void showJavaScriptConsole();
    void showPageResources();
    void emptyCaches();
    void toggleKestroframeDebugMode();
    void toggleInstallUpdatesImmediately();
    void rerunKestroAgent();
    void installKestroframeDevKit();
    void showAboutPanel();
    void openHelp();
    void checkForUpdates();
    void showPreferences();
    // The dev-kit command's two alerts.
    void showDevKitInstalledAlertFor(const std::string& path);
    void showDevKitInstallFailedAlertFor(const std::string& description);

    // The "Settings" window while it is open.
    std::unique_ptr<BackendRepositoriesWindowController> preferencesWindowController;
    // Opens a web address in the default browser; tests watch it instead.
    std::function<void(const std::string&)> openURL;
    // The About window while it is open (for tests).
    GtkWidget* aboutWindow() const { return aboutWindow_; }
    // The last alert of the dev-kit command or the update check (for tests).
    GtkWidget* lastAlert() const { return lastAlert_; }

    // The two switch items' actions (stateful Booleans).
    Glib::RefPtr<Gio::SimpleAction> debugModeMenuItem;
    Glib::RefPtr<Gio::SimpleAction> installUpdatesImmediatelyMenuItem;

    // --- The update check
    UpdateFeed updateFeed;
    Updater& updaterController();

    void showServerSelection();
    // Opens a browser window (a tab of the session's tab group window, which is
    // created 1200 by 700 on first open), registers the session and attaches it.
    std::shared_ptr<BrowserWindowController> openBrowserWindow(std::shared_ptr<BrowserSession> session);
    // The same with the choices of a browser window's new window: the address
    // field focused or not; a tab at the end of group, or (without a group) a
    // new window of contentSize.
    std::shared_ptr<BrowserWindowController> openBrowserWindow(std::shared_ptr<BrowserSession> session,
                                                               bool focusAddressBar, BrowserTabGroupWindow* group,
                                                               std::optional<std::pair<int, int>> contentSize) override;

    // The two local sockets: external-content requests and repository updates.
    std::shared_ptr<ExternalContentHandOff> externalContentHandOff;

    // The services every session of the application calls; handed to each session made.
    SessionServices sessionServices;

    // The About window's version line: "Version <short>", with " (Build <build>)"
    // when the build differs; empty without a short version.
    static std::string aboutVersionText(const std::string& shortVersion, const std::string& build);

    // The first tab group window of a server id, when one is open.
    BrowserTabGroupWindow* tabGroup(const std::string& serverID) const override;
    bool hasVisibleWindow() const;

    // BrowserWindowHost
    void browserWindowDidClose(const std::shared_ptr<BrowserWindowController>& controller) override;
    std::unique_ptr<NewBackendAppWindow> makeNewBackendAppWindow() override;

private:
    void handleDebugModePreferenceDidChange();
    BrowserWindowController* keyBrowserWindowController() const;
    BrowserContentView* keyContentView() const;
    void showAlert(const std::string& message, const std::string& detail, bool critical,
                   std::vector<std::pair<std::string, std::function<void()>>> buttons);
    void quitApplication();
    void endSessionsNow();
    void forgetTabGroup(BrowserTabGroupWindow* group);

    Glib::RefPtr<Gtk::Application> application_;
    SessionRegistry sessions_;
    // The registry and the browser windows as the server selection sees them.
    std::unique_ptr<ServerSelectionShell> serverSelectionShell_;
    BrowserTabGroupWindow* makeTabGroup(const std::string& groupID);
    std::vector<std::unique_ptr<BrowserTabGroupWindow>> tabGroups_;
    bool serverSelectionScheduled_ = false;
    bool launchHoldReleased_ = true;
    NotificationObserverToken debugModeObserver_;
    // The delegate outlives the updater that calls it.
    std::unique_ptr<UpdaterDelegateBridge> updaterDelegate_;
    std::unique_ptr<Updater> updater_;
    GtkWidget* aboutWindow_ = nullptr;
    GtkWidget* lastAlert_ = nullptr;
};

} // namespace wendar
