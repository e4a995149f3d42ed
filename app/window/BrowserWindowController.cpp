#include "app/window/BrowserWindowController.h"

#include "app/session/BrowserSession.h"
#include "app/session/SessionRegistry.h"
#include "platform/dispatch/DispatchQueue.h"
#include "app/window/BrowserTabGroupWindow.h"

#include <algorithm>
#include <cstdio>

namespace wendar {

std::shared_ptr<BrowserWindowController> BrowserWindowController::make(BrowserTabGroupWindow& group,
                                                                       std::unique_ptr<BrowserWindowContent> contentView,
                                                                       BrowserWindowHost& host,
                                                                       SessionRegistry& sessions) {
    return std::make_shared<BrowserWindowController>(ConstructionKey{}, group, std::move(contentView), host, sessions);
}

BrowserWindowController::BrowserWindowController(ConstructionKey, BrowserTabGroupWindow& group,
                                                 std::unique_ptr<BrowserWindowContent> contentView,
                                                 BrowserWindowHost& host, SessionRegistry& sessions)
    : group_(&group), pageBox_(Gtk::Orientation::VERTICAL, 0), contentView_(contentView.get()), host_(host),
      sessions_(sessions), hostAlive_(host.watch()) {
    // The tab's page owns its content view.
    tabPageView_ = std::make_unique<BrowserTabPageView>(*this, std::move(contentView));
    tabPageView_->set_vexpand(true);
    pageBox_.append(*tabPageView_);
    page_ = group.appendPage(pageBox_, "Start Page");
    // The tab view tells the page that hides first, while the keyboard is still
    // in it, and the page that shows once it has moved the keyboard there.
    selectedConnection_ = ui::SignalConnection::connect<void(AdwTabPage*, GParamSpec*)>(
        page_, "notify::selected", [this](AdwTabPage* page, GParamSpec*) {
            if (!adw_tab_page_get_selected(page)) {
                contentView_->tabWillBeHidden();
                return;
            }
            Gtk::Root* root = pageBox_.get_root();
            Gtk::Widget* focus = root ? root->get_focus() : nullptr;
            if (!focus || !focus->is_ancestor(pageBox_)) {
                return;
            }
            // The address field stopped editing as the tab was hidden: the
            // keyboard the tab view gives back to it goes to the address bar
            // as the user left it, editing.
            AddressBarView& address = tabPageView_->addressBar();
            if (!address.isEditing() && (focus == &address.editField() || focus->is_ancestor(address.editField()))) {
                tabPageView_->focusAddressBar();
                return;
            }
            contentView_->tabShownWithKeyboard();
        });
    updateTabBarVisibility();
}

BrowserWindowController::~BrowserWindowController() { selectedConnection_.disconnect(); }

void BrowserWindowController::showNewBackendProjectWindow() {
    if (!backendAuthoringWindowController_) {
        if (!hostAlive_) {
            return;
        }
        backendAuthoringWindowController_ = host_.makeNewBackendAppWindow();
        std::weak_ptr<BrowserWindowController> weak = weak_from_this();
        backendAuthoringWindowController_->onWindowClose = [weak] {
            if (auto self = weak.lock()) {
                // Dropped once the closing window's own handlers have returned.
                std::shared_ptr<NewBackendAppWindow> closing(
                    self->backendAuthoringWindowController_.release());
                DispatchQueue::main().async([closing] {});
            }
        };
    }
    backendAuthoringWindowController_->show();
}

void BrowserWindowController::setTabIcon(const Glib::RefPtr<Gdk::Texture>& icon) {
    if (page_) {
        adw_tab_page_set_icon(page_, icon ? G_ICON(icon->gobj()) : nullptr);
    }
}

// Without a tab bar the address field shows the page title (a tab bar shows the titles itself).
void BrowserWindowController::updateTabBarVisibility() {
    if (group_ && tabPageView_) {
        tabPageView_->setTabBarVisible(group_->tabBarIsVisible());
    }
}

void BrowserWindowController::updateWindowTitle() {
    if (!group_) {
        return;
    }
    if (!session) {
        group_->setWindowTitle("", "");
        return;
    }
    std::string title = session->sshDestination();
    if (session->serverDisplayName() && !session->serverDisplayName()->empty()) {
        title = *session->serverDisplayName();
    } else if (session->hostname() && !session->hostname()->empty()) {
        title = *session->hostname();
    }
    group_->setWindowTitle(title, session->displayDestination());
}

void BrowserWindowController::openNewTab() { openNewWindow(true, true, std::nullopt); }

void BrowserWindowController::setTabTitle(const std::string& title) {
    if (page_) {
        adw_tab_page_set_title(page_, title.c_str());
        adw_tab_page_set_tooltip(page_, title.c_str());
    }
}

std::vector<std::string> BrowserWindowController::tabTitles() {
    std::vector<std::string> titles;
    if (!group_) {
        return titles;
    }
    AdwTabView* view = group_->tabView();
    for (int i = 0; i < adw_tab_view_get_n_pages(view); ++i) {
        const char* title = adw_tab_page_get_title(adw_tab_view_get_nth_page(view, i));
        titles.push_back(title ? title : "");
    }
    return titles;
}

void BrowserWindowController::selectTab(size_t index) {
    if (group_ && index < size_t(adw_tab_view_get_n_pages(group_->tabView()))) {
        adw_tab_view_set_selected_page(group_->tabView(), adw_tab_view_get_nth_page(group_->tabView(), int(index)));
    }
}

void BrowserWindowController::setSession(std::shared_ptr<BrowserSession> newSession) {
    if (session == newSession) {
        return;
    }
    if (session) {
        session->removeWindowController(shared_from_this());
    }
    session = std::move(newSession);
    if (session) {
        session->addWindowController(shared_from_this());
        contentView_->updateAgentState(session->kestroAgentState());
        contentView_->setCurrentSSHHost(session->sshDestination());
    }
    updateWindowTitle();
    contentView_->refreshCurrentPage();
}

void BrowserWindowController::kestroAgentStateDidChange(const BrowserSession::KestroAgentState& state) {
    // A (re)login learns the server's host name.
    updateWindowTitle();
    contentView_->updateAgentState(state);
}

void BrowserWindowController::windowWillClose() {
    if (closed_) {
        return;
    }
    closed_ = true;
    auto self = shared_from_this(); // the shell's list may hold the last reference
    // The window would keep its keyboard focus on a widget of the closed tab,
    // out of the window, and keys would go nowhere.
    if (group_) {
        if (Gtk::Widget* focus = group_->get_focus(); focus && (focus == &pageBox_ || focus->is_ancestor(pageBox_))) {
            group_->unset_focus();
        }
    }
    contentView_->windowWillClose();
    if (session) {
        if (session->removeWindowController(self)) {
            if (hostAlive_) {
                sessions_.remove(session);
            }
            std::printf("BrowserWindowController: This was the last window for session %s, session will disconnect\n",
                        session->serverID().c_str());
            std::fflush(stdout);
        }
    }
    group_ = nullptr;
    page_ = nullptr;
    if (hostAlive_) {
        host_.browserWindowDidClose(self);
    }
    // The tab view finishes closing the page after this returns; the page's
    // widgets (owned here) must outlive that.
    DispatchQueue::main().async([self] {});
}

std::shared_ptr<BrowserWindowController> BrowserWindowController::openNewWindow(
    bool focusAddressBar, bool asTab, std::optional<std::pair<int, int>> contentSize) {
    if (!session || !hostAlive_) {
        tabPageView_->beep();
        return shared_from_this();
    }
    if (!contentSize) {
        contentSize = std::pair(1200, 700);
        if (group_ && group_->get_width() > 0 && group_->get_height() > 0) {
            contentSize = std::pair(group_->get_width(), group_->get_height());
        }
    }
    // Windows of a session prefer tabbing: a new window joins the session's
    // group at the end as a tab does. Only where the session has no group yet
    // is a window made, of contentSize.
    BrowserTabGroupWindow* target = asTab && group_ ? group_ : host_.tabGroup(session->serverID());
    return host_.openBrowserWindow(session, focusAddressBar, target, contentSize);
}

std::shared_ptr<BrowserContentHost> BrowserWindowController::openContentWindow(
    bool focusAddressBar, bool asTab, std::optional<std::pair<int, int>> contentSize) {
    return openNewWindow(focusAddressBar, asTab, contentSize);
}

void BrowserWindowController::close() {
    if (group_ && page_) {
        group_->closePage(page_);
    }
}

BrowserWindowContent* BrowserWindowController::contentView() { return contentView_; }

bool BrowserWindowController::hasWindow() const { return group_ != nullptr; }

bool BrowserWindowController::isKeyWindow() const {
    return group_ && group_->is_active() && adw_tab_view_get_selected_page(group_->tabView()) == page_;
}

void BrowserWindowController::showInstallFailureAlert(const std::string& backendName, const std::string& log,
                                                      const std::string& backendIdentifier) {
    tabPageView_->showInstallFailureAlert(backendName, log, backendIdentifier);
}

void BrowserWindowController::showStartFailureAlert(const std::string& backendName, const std::string& message,
                                                    const std::string& backendIdentifier) {
    tabPageView_->showStartFailureAlert(backendName, message, backendIdentifier);
}

void BrowserWindowController::showAgentUpdateRequiredAlert(uint32_t remoteVersion, uint32_t supportedVersion) {
    tabPageView_->showAgentUpdateRequiredAlert(remoteVersion, supportedVersion);
}

} // namespace wendar
