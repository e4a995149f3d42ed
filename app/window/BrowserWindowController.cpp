#include "app/window/BrowserWindowController.h"

#include "app/session/BrowserSession.h"
#include "app/shell/AppDelegate.h"
#include "app/window/BrowserTabGroupWindow.h"

#include <algorithm>

namespace wendar {

std::shared_ptr<BrowserWindowController> BrowserWindowController::make(BrowserTabGroupWindow& group,
                                                                       std::unique_ptr<BrowserContentView> contentView) {
    return std::shared_ptr<BrowserWindowController>(new BrowserWindowController(group, std::move(contentView)));
}

BrowserWindowController::BrowserWindowController(BrowserTabGroupWindow& group,
                                                 std::unique_ptr<BrowserContentView> contentView)
    : group_(&group), pageBox_(Gtk::Orientation::VERTICAL, 0), contentView_(std::move(contentView)) {
    pageBox_.append(*contentView_);
    page_ = group.appendPage(pageBox_, "Start Page");
}

BrowserWindowController::~BrowserWindowController() = default;

void BrowserWindowController::setSession(std::shared_ptr<BrowserSession> newSession) {
    if (session == newSession) {
        return;
    }
    if (session) {
        session->removeWindowController(shared_from_this());
        session->onKestroAgentStateChanged = nullptr;
    }
    session = std::move(newSession);
    if (session) {
        session->addWindowController(shared_from_this());
        std::weak_ptr<BrowserWindowController> weak = weak_from_this();
        session->onKestroAgentStateChanged = [weak](const BrowserSession::KestroAgentState& state) {
            if (auto self = weak.lock()) {
                self->contentView_->cachedKestroAgentState = state;
            }
        };
        contentView_->cachedKestroAgentState = session->kestroAgentState();
        if (page_) {
            adw_tab_page_set_title(page_, session->displayHost().c_str());
        }
    }
    contentView_->showSession(session);
}

void BrowserWindowController::windowWillClose() {
    if (closed_) {
        return;
    }
    closed_ = true;
    auto self = shared_from_this(); // the shell's list may hold the last reference
    if (session) {
        session->onKestroAgentStateChanged = nullptr;
        if (session->removeWindowController(self)) {
            if (AppDelegate* shell = AppDelegate::shared()) {
                shell->removeSession(session);
            }
        }
    }
    group_ = nullptr;
    page_ = nullptr;
    if (AppDelegate* shell = AppDelegate::shared()) {
        std::erase(shell->browserWindowControllers, self);
    }
}

std::shared_ptr<BrowserWindowController> BrowserWindowController::openNewWindow(bool, bool,
                                                                              std::optional<std::pair<int, int>>) {
    AppDelegate* shell = AppDelegate::shared();
    return shell ? shell->openBrowserWindow(session) : nullptr;
}

void BrowserWindowController::close() {
    if (group_ && page_) {
        group_->closePage(page_);
    }
}

BrowserContentView* BrowserWindowController::contentView() { return contentView_.get(); }

bool BrowserWindowController::hasWindow() const { return group_ != nullptr; }

bool BrowserWindowController::isKeyWindow() const {
    return group_ && group_->is_active() && adw_tab_view_get_selected_page(group_->tabView()) == page_;
}

void BrowserWindowController::showInstallFailureAlert(const std::string&, const std::string&, const std::string&) {}

void BrowserWindowController::showStartFailureAlert(const std::string&, const std::string&, const std::string&) {}

void BrowserWindowController::showAgentUpdateRequiredAlert(uint32_t, uint32_t) {}

} // namespace wendar
