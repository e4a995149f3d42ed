#include "app/shell/AppDelegate.h"

#include "app/shell/ExternalContentHandOff.h"

#include "app/servers/AccessibleName.h"
#include "app/servers/DesktopHandOff.h"
#include "app/servers/DialogPresentation.h"
#include "app/servers/PopoverTooltipHover.h"

#include "app/content/BrowserContentView.h"
#include "app/session/BrowserSession.h"
#include "app/shell/BackendRepositoriesWindowController.h"
#include "app/shell/EmptyServerSelectionWindow.h"
#include "app/shell/NewBackendProjectWindowController.h"
#include "app/shell/UpdaterDelegateBridge.h"
#include "app/window/BrowserTabGroupWindow.h"
#include "app/window/BrowserWindowController.h"
#include "app/window/DesktopActions.h"
#include "kestroframe/KestroframeConfiguration.h"
#include "kestroframe/KestroframeDebugSettings.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSource.h"
#include "platform/dispatch/ProcessHandle.h"
#include "platform/dispatch/SafeDispatchSource.h"
#include "platform/ui/ObjectPtr.h"

#include <adwaita.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

namespace wendar {

namespace {

// The server selection's view of the shell: the registry's live sessions and
// the shell's browser windows.
class AppDelegateServerSelectionShell : public ServerSelectionShell {
public:
    explicit AppDelegateServerSelectionShell(AppDelegate& shell) : shell_(shell) {}
    std::shared_ptr<BrowserSession> liveSession(const std::string& serverID) override {
        return shell_.sessions().session(serverID);
    }
    void openBrowserWindow(std::shared_ptr<BrowserSession> session) override {
        shell_.openBrowserWindow(std::move(session));
    }
    void savedServerRemoved(const std::string& serverID) override { shell_.websiteDataStores->removeServer(serverID); }

private:
    AppDelegate& shell_;
};

// How long the quit waits for the SSH client processes to end on their own
// after their closing message, and then after SIGTERM.
constexpr auto sshProcessExitGrace = std::chrono::milliseconds(5000);
constexpr auto sshProcessTermGrace = std::chrono::milliseconds(2000);

using ProcessHandles = std::vector<std::shared_ptr<ProcessHandle>>;

// Runs the main loop until every process has ended or the time is up, and drops
// those that ended from the list. The loop sleeps until a process ends or the
// time runs out.
void waitForProcessesToEnd(ProcessHandles& processes, std::chrono::milliseconds limit) {
    auto ended = std::make_shared<std::set<const ProcessHandle*>>();
    std::vector<std::unique_ptr<SafeDispatchSource>> watches;
    for (const auto& process : processes) {
        auto source = DispatchSource::makeRead(process->fileDescriptor(), DispatchQueue::main());
        source->setEventHandler([ended, raw = process.get()] { ended->insert(raw); });
        watches.push_back(std::make_unique<SafeDispatchSource>(std::move(source), false));
        watches.back()->resume();
    }
    DispatchQueue::runMainUntil([&] { return ended->size() == processes.size(); }, limit);
    watches.clear();
    std::erase_if(processes, [&](const auto& process) { return ended->count(process.get()) > 0; });
}

} // namespace

AppDelegate::AppDelegate(const std::string& id)
    : application_(Gtk::Application::create(id)),
      serverSelectionShell_(std::make_unique<AppDelegateServerSelectionShell>(*this)) {
    makeServerSelectionWindowController = [] { return std::make_unique<EmptyServerSelectionWindow>(); };
    openURL = [this](const std::string& address) {
        Gtk::Window* parent = application_->get_active_window();
        // A file (the dev kit's manifest) goes to whatever program opens its
        // kind; anything else is a web page for the browser.
        if (address.rfind("file:", 0) == 0) {
            const std::string path = Glib::filename_from_uri(address);
            openWithDesktop(address, parent, "Unable to Open", "No application could open " + path + ".");
        } else {
            openInDefaultBrowser(address, parent);
        }
    };
    application_->signal_startup().connect([this] {
        adw_init();
        nameToolkitPartsAsTheyShow(); // context menus and tooltips, for screen readers
        dialogpresentation::followClosingMenus(); // dialogs chosen from menus wait for them to close
        forgetTooltipHoverOfClosingPopovers();
        applicationDidFinishLaunching();
    });
    application_->signal_activate().connect([this] { applicationShouldHandleReopen(hasVisibleWindow()); });
    application_->signal_shutdown().connect([this] { applicationWillTerminate(); });
}

AppDelegate::~AppDelegate() {
    // Windows that close later find their host gone.
    lifetime_.renew();
    externalContentHandOff.reset();
    if (debugModeObserver_.isValid()) {
        NotificationCenter::defaultCenter().removeObserver(debugModeObserver_);
    }
    browserWindowControllers.clear();
    tabGroups_.clear();
    serverSelectionWindowController.reset();
}

std::function<ServerSelectionShell*()> AppDelegate::serverSelectionShell() {
    return [shell = serverSelectionShell_.get(), watch = lifetime_.watch()]() -> ServerSelectionShell* {
        return watch ? shell : nullptr;
    };
}

int AppDelegate::run(int argc, char** argv) { return application_->run(argc, argv); }

void AppDelegate::applicationDidFinishLaunching() {
    KestroframeConfiguration::processesXPCServiceName = "dev.zorvane.KestroProcesses";
    sessionServices.ping();
    KestroframeConfiguration::warmupXPCConnections();
    installUpdatesImmediately = UserDefaults::standard().boolean(installUpdatesImmediatelyDefaultsKey);

    // The application must not end before the selection window (scheduled) exists.
    application_->hold();
    launchHoldReleased_ = false;
    showServerSelection();

    installApplicationMenus();
    installOpenLocationMenuItem();
    installDevelopMenu();

    debugModeObserver_ = NotificationCenter::defaultCenter().addObserver(
        KestroframeDebugSettings::debugModeDidChangeNotification, nullptr,
        [this](const auto&) { handleDebugModePreferenceDidChange(); });

    updaterController();
    // The two listeners start after this callback has returned: the
    // repository-update listener first.
    externalContentHandOff = std::make_shared<ExternalContentHandOff>(*this, sessions_);
    DispatchQueue::main().async([handOff = std::weak_ptr<ExternalContentHandOff>(externalContentHandOff)] {
        if (auto strong = handOff.lock()) {
            spawn(strong->startListeners());
        }
    });
}

void AppDelegate::applicationWillTerminate() {
    // The content processes of framework views stop here once the content view
    // hosts them (the framework stand-in runs none).
    endSessionsNow();
    if (externalContentHandOff) {
        externalContentHandOff->stopListeners();
    }
}

// Every session ends in its immediate form and the quit waits, bounded, until
// each one's SSH client process has gone: the main loop has ended, so nothing
// scheduled on it later would run, and an SSH client left behind would keep its
// forwards open.
void AppDelegate::endSessionsNow() {
    std::vector<std::shared_ptr<BrowserSession>> sessions = sessions_.removeAll();
    // Only the handles the sessions hold: an SSH client that ended earlier has
    // none, and its old process number may belong to any other process by now.
    ProcessHandles processes;
    for (const auto& session : sessions) {
        if (session->kestroSSHProcess()) {
            processes.push_back(session->kestroSSHProcess());
        }
    }
    for (const auto& session : sessions) {
        session->tearDown(true);
    }

    waitForProcessesToEnd(processes, sshProcessExitGrace);
    if (!processes.empty()) {
        for (const auto& process : processes) {
            process->sendSignal(SIGTERM);
        }
        waitForProcessesToEnd(processes, sshProcessTermGrace);
        for (const auto& process : processes) {
            process->sendSignal(SIGKILL);
        }
    }
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) {
        showServerSelection();
    }
    return true;
}

bool AppDelegate::hasVisibleWindow() const {
    for (Gtk::Window* window : application_->get_windows()) {
        if (window->get_visible()) {
            return true;
        }
    }
    return false;
}

void AppDelegate::newDocument() { showServerSelection(); }

void AppDelegate::newTab() {
    Gtk::Window* key = application_->get_active_window();
    if (!key) {
        showServerSelection();
        return;
    }
    if (auto* group = dynamic_cast<BrowserTabGroupWindow*>(key)) {
        AdwTabPage* selected = adw_tab_view_get_selected_page(group->tabView());
        for (const auto& controller : browserWindowControllers) {
            if (controller->tabPage() == selected) {
                controller->openNewWindow(true, true, std::nullopt);
                return;
            }
        }
    }
    DesktopActions::shared().beep(key);
}

void AppDelegate::showAllTabs() {
    if (auto* group = dynamic_cast<BrowserTabGroupWindow*>(application_->get_active_window())) {
        group->toggleTabOverview();
    }
}

void AppDelegate::closeTab() {
    if (auto* controller = keyBrowserWindowController()) {
        controller->close();
    } else if (Gtk::Window* key = application_->get_active_window()) {
        // A window without tabs closes as a whole.
        key->close();
    }
}

void AppDelegate::closeWindow() {
    if (Gtk::Window* key = application_->get_active_window()) {
        // Closed at the next turn: the menu's popover that sent the command hands
        // the pointer back to this window once it has closed, and a window already
        // gone by then leaves GTK working on a destroyed surface (a critical).
        auto window = ui::ObjectPtr<GtkWindow>::retain(key->gobj());
        DispatchQueue::main().async([window] { gtk_window_close(window.get()); });
    }
}

void AppDelegate::minimizeWindow() {
    if (Gtk::Window* key = application_->get_active_window()) {
        key->minimize();
    }
}

void AppDelegate::showPreviousTab() {
    if (auto* group = dynamic_cast<BrowserTabGroupWindow*>(application_->get_active_window())) {
        if (!adw_tab_view_select_previous_page(group->tabView()) && group->pageCount() > 1) {
            adw_tab_view_set_selected_page(group->tabView(),
                                           adw_tab_view_get_nth_page(group->tabView(), group->pageCount() - 1));
        }
    }
}

void AppDelegate::showNextTab() {
    if (auto* group = dynamic_cast<BrowserTabGroupWindow*>(application_->get_active_window())) {
        if (!adw_tab_view_select_next_page(group->tabView()) && group->pageCount() > 1) {
            adw_tab_view_set_selected_page(group->tabView(), adw_tab_view_get_nth_page(group->tabView(), 0));
        }
    }
}

void AppDelegate::showServerSelection() {
    if (serverSelectionWindowController) {
        DispatchQueue::main().async([this] {
            if (serverSelectionWindowController) {
                serverSelectionWindowController->presentServerSelection();
            }
        });
        return;
    }
    // One creation at a time: a second request before it ran shows the same window.
    if (serverSelectionScheduled_) {
        return;
    }
    serverSelectionScheduled_ = true;
    DispatchQueue::main().async([this] {
        serverSelectionScheduled_ = false;
        if (!serverSelectionWindowController) {
            auto controller = makeServerSelectionWindowController();
            controller->application = application_;
            ServerSelectionPresenter* created = controller.get();
            controller->onDismiss = [this, created] {
                // Called from the window's own close; the controller goes once that has returned.
                if (serverSelectionWindowController.get() == created) {
                    auto closing = std::shared_ptr<ServerSelectionPresenter>(serverSelectionWindowController.release());
                    DispatchQueue::main().async([closing] {});
                }
            };
            serverSelectionWindowController = std::move(controller);
        }
        serverSelectionWindowController->presentServerSelection();
        if (!launchHoldReleased_) {
            launchHoldReleased_ = true;
            application_->release();
        }
    });
}

std::shared_ptr<BrowserWindowController> AppDelegate::openBrowserWindow(std::shared_ptr<BrowserSession> session) {
    return openBrowserWindow(session, true, tabGroup(session ? session->serverID() : std::string()), std::nullopt);
}

BrowserTabGroupWindow* AppDelegate::makeTabGroup(const std::string& groupID) {
    auto created = std::make_unique<BrowserTabGroupWindow>(groupID);
    BrowserTabGroupWindow* group = created.get();
    tabGroups_.push_back(std::move(created));
    application_->add_window(*group);
    auto controllerOf = [this](AdwTabPage* page) -> std::shared_ptr<BrowserWindowController> {
        for (const auto& controller : browserWindowControllers) {
            if (controller->tabPage() == page) {
                return controller;
            }
        }
        return nullptr;
    };
    group->onPageClosing = [controllerOf](AdwTabPage* page) {
        if (auto controller = controllerOf(page)) {
            controller->windowWillClose();
        }
    };
    // Closing a tab from the keyboard leaves it in the address field of the
    // tab shown next, where a new tab would put it.
    group->onFocusLeftWithClosedPage = [controllerOf](AdwTabPage* page) {
        if (auto controller = controllerOf(page)) {
            controller->tabPageView().focusAddressBar();
        }
    };
    group->onToggleTabOverview = [controllerOf](AdwTabPage* page) {
        if (auto controller = controllerOf(page)) {
            controller->tabPageView().toggleTabOverview();
        }
    };
    group->onTabBarVisibilityChanged = [this, group] {
        for (const auto& controller : std::vector(browserWindowControllers)) {
            if (controller->tabGroup() == group) {
                controller->updateTabBarVisibility();
            }
        }
    };
    group->onClose = [this, group] { forgetTabGroup(group); };
    return group;
}

std::shared_ptr<BrowserWindowController> AppDelegate::openBrowserWindow(std::shared_ptr<BrowserSession> session,
                                                                       bool focusAddressBar,
                                                                       BrowserTabGroupWindow* group,
                                                                       std::optional<std::pair<int, int>> contentSize) {
    if (!group) {
        group = makeTabGroup(session ? session->serverID() : std::string());
        if (contentSize) {
            group->set_default_size(contentSize->first, contentSize->second);
        }
    }

    auto contentView = std::make_unique<BrowserContentView>(focusAddressBar, *websiteDataStores);
    BrowserContentView* view = contentView.get();
    auto controller = BrowserWindowController::make(*group, std::move(contentView), *this, sessions_);
    browserWindowControllers.push_back(controller);
    view->setContentHost(controller);
    group->present();

    if (session) {
        sessions_.add(session);
        controller->setSession(session);
    }
    return controller;
}

void AppDelegate::browserWindowDidClose(const std::shared_ptr<BrowserWindowController>& controller) {
    std::erase(browserWindowControllers, controller);
}

std::unique_ptr<NewBackendAppWindow> AppDelegate::makeNewBackendAppWindow() {
    return std::make_unique<NewBackendProjectWindowController>();
}

BrowserTabGroupWindow* AppDelegate::tabGroup(const std::string& serverID) const {
    for (const auto& group : tabGroups_) {
        if (group->tabbingIdentifier() == serverID) {
            return group.get();
        }
    }
    return nullptr;
}

// A closed group window goes once its own signal has returned.
void AppDelegate::forgetTabGroup(BrowserTabGroupWindow* group) {
    auto entry = std::find_if(tabGroups_.begin(), tabGroups_.end(),
                              [group](const auto& candidate) { return candidate.get() == group; });
    if (entry == tabGroups_.end()) {
        return;
    }
    std::shared_ptr<BrowserTabGroupWindow> closing(entry->release());
    tabGroups_.erase(entry);
    DispatchQueue::main().async([closing] {});
}

} // namespace wendar
