#pragma once

#include "app/session/BrowserSessionStartPage.h"
#include "app/startpage/BackendTileView.h"
#include "app/startpage/PortTileView.h"
#include "app/startpage/StartPageModel.h"
#include "app/startpage/StartPageViewDelegate.h"

#include "platform/dispatch/LifetimeToken.h"
#include "platform/ui/SignalConnection.h"

#include <giomm/simpleactiongroup.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendar {

// The start page of a tab: the Apps grid, the agent box, one section of backend
// tiles per repository and the link to the logs page, in a centred column.
//
// The session writes its data fields (those of BrowserSessionStartPage), then
// calls rebuildPortRows() and rebuildContent(); the page never fetches anything
// and rebuilds its whole column from the stored model on each push. Every request
// leaves through the delegate. Menu actions carry the endpoint or backend
// identifier of their tile, never a row index, and do nothing once it has left
// the page. Main queue only.
class StartPageView : public Gtk::Box, public BrowserSessionStartPage {
public:
    StartPageView();
    ~StartPageView() override;

    StartPageViewDelegate* delegate = nullptr; // the content view, which outlives the page

    void rebuildPortRows() override;
    void rebuildContent() override;

    const std::vector<StartPagePortRow>& portRows() const { return portRows_; }
    const std::vector<PortTileView*>& portTileViews() const { return portTileViews_; }
    const std::vector<BackendTileView*>& backendTileViews() const { return backendTileViews_; }
    // The page's actions ("startpage.<name>"), which the tile menus name.
    Glib::RefPtr<Gio::SimpleActionGroup> actions() const { return actions_; }
    Glib::RefPtr<Gio::MenuModel> portTileMenu(std::size_t index);
    Glib::RefPtr<Gio::MenuModel> backendTileMenu(const BackendTileView::Kind& kind);
    void handlePortTileClick(std::size_t index);
    void handleBackendTileClick(const BackendTileView::Kind& kind);
    void flashHostedAppTiles(const std::string& backendIdentifier);

    // The page leaves the tab for another page (its owner calls this first):
    // it notes which of its controls had the keyboard focus.
    void rememberFocusedControl();
    // The page is back in the tab, with the keyboard in the tab but not on the
    // page: the focus goes to the tile of the page the tab came back from
    // (cameFrom, that page's endpoint), else to the control that had it when
    // the page left.
    void focusOnReturn(const std::optional<BrowserSession::RemoteEndpoint>& cameFrom);

    // The column's sections, for the tests and the accessibility tree.
    Gtk::Widget* agentBox() const { return agentBox_; }
    Gtk::Button* agentMainButton() const { return agentMainButton_; }
    Gtk::Button* agentErrorButton() const { return agentErrorButton_; }
    Gtk::Button* logsLinkButton() const { return logsLinkButton_; }
    const std::vector<Gtk::Button*>& refreshButtons() const { return refreshButtons_; }
    // The rename alert while it is shown, and its field.
    GtkWidget* renameDialog() const { return renameDialog_; }
    Gtk::Entry* renameEntry() const { return renameEntry_; }
    GtkWidget* errorDialog() const { return errorDialog_; }

private:
    void installActions();
    Gtk::PopoverMenu* openTileMenu();
    void watchTileMenu(Gtk::PopoverMenu& menu);
    // The page's controls with their keys (StartPageFocus), in the page's order;
    // the key of the one that has the keyboard focus; the focus given to the
    // control of a key, when it can take it.
    std::vector<std::pair<std::string, Gtk::Widget*>> keyedControls();
    static bool canTakeFocus(Gtk::Widget& control);
    std::optional<std::string> focusedControlKey();
    bool focusControl(const std::string& key);
    Gtk::Widget& makeAppsSection();
    Gtk::Widget& makeAgentSection();
    Gtk::Widget* makeBackendSections();
    Gtk::Widget& makeBackendSection(const BrowserSession::BackendSectionModel& section);
    Gtk::Widget& makeBackendLogsLink();
    // The row still on the page for the endpoint an action carries.
    const StartPagePortRow* rowFor(const Glib::VariantBase& endpointParameter) const;
    void presentRenameAlert(const BrowserSession::PortForwardHistoryEntry& entry);
    void presentFullError();
    Gtk::Window* window();

    Gtk::ScrolledWindow scroller_;
    Gtk::Box column_{Gtk::Orientation::VERTICAL, 32};
    std::vector<StartPagePortRow> portRows_;
    std::vector<PortTileView*> portTileViews_;
    std::vector<BackendTileView*> backendTileViews_;
    std::vector<Gtk::Button*> refreshButtons_;
    Glib::RefPtr<Gio::SimpleActionGroup> actions_;
    Gtk::Widget* agentBox_ = nullptr;
    Gtk::Button* agentMainButton_ = nullptr;
    Gtk::Button* agentErrorButton_ = nullptr;
    Gtk::Button* logsLinkButton_ = nullptr;
    GtkWidget* renameDialog_ = nullptr;
    Gtk::Entry* renameEntry_ = nullptr;
    GtkWidget* errorDialog_ = nullptr;
    ui::SignalConnection renameResponse_;
    ui::SignalConnection errorResponse_;
    bool rebuildPending_ = false;
    std::optional<std::string> focusBeforeLeaving_;
    dispatch::LifetimeToken lifetime_; // last member, so it ends first: a queued rebuild sees the page gone
};

} // namespace wendar
