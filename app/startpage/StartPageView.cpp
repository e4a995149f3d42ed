/*
 * Builds the start page: a vertically scrolling, centered column that is thrown away and rebuilt
 * from the view's session data (forwarded ports, history, hosted apps, backend sections, agent
 * state). rebuildPortRows turns that data into rows through StartPageModel, and rebuildContent
 * makes the Apps tiles, the agent section, the backend sections and the logs link from those rows
 * and fields; rebuildContent does not recompute the rows, so new port data needs rebuildPortRows
 * first. Tile clicks and menu choices go to the delegate or to actions of the "startpage." group,
 * whose menus makeMenu builds from the model's items. Every rebuild keeps the keyboard focus on
 * the control with the same StartPageFocus key, and it is postponed while a tile's menu is open.
 */
#include "app/startpage/StartPageView.h"

#include "app/servers/AccessibleName.h"
#include "app/servers/DialogPresentation.h"
#include "app/startpage/StartPageAgentBox.h"
#include "app/startpage/StartPageBackendSection.h"
#include "app/startpage/StartPageFocus.h"
#include "app/startpage/StartPageLayout.h"
#include "app/startpage/StartPageStyle.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/values/UnicodeText.h"

#include <adwaita.h>
#include <functional>
#include <map>
#include <giomm/menu.h>
#include <glibmm/main.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/scrollbar.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>

namespace wendar {

namespace {

using BackendState = BrowserSession::AppBackendStatus::State;

GVariant* endpointVariant(const BrowserSession::RemoteEndpoint& endpoint) {
    // Returns a floating "(si)" tuple; makeMenu sinks it and releases it when the menu is done.
    return g_variant_new("(si)", endpoint.host.c_str(), endpoint.port);
}

// A menu from its items; a separator starts a new section.
Glib::RefPtr<Gio::Menu> makeMenu(const std::vector<StartPageMenuItem>& items, GVariant* target) {
    auto menu = Gio::Menu::create();
    auto section = Gio::Menu::create();
    // Every item is given this same target, and setting a floating target consumes it; sinking it
    // first keeps one owned reference for the whole loop, and the unref below releases it.
    g_variant_ref_sink(target);
    for (const auto& item : items) {
        // Items [A, separator, B] make two sections, {A} and {B}; the separator itself adds no
        // item.
        if (item.title.empty()) {
            menu->append_section(section);
            section = Gio::Menu::create();
            continue;
        }
        // A disabled item names a disabled action of the page that takes the
        // same target, which greys it out.
        const std::string unavailable = g_variant_is_of_type(target, G_VARIANT_TYPE_STRING) ? "unavailable"
                                                                                           : "unavailable-port";
        const std::string action = "startpage." + (item.enabled ? item.action : unavailable);
        // The new item's reference is adopted so that it is released when menuItem goes out of
        // scope after being appended.
        auto menuItem = ui::ObjectPtr<GMenuItem>::adopt(g_menu_item_new(item.title.c_str(), nullptr));
        g_menu_item_set_action_and_target_value(menuItem.get(), action.c_str(), target);
        g_menu_append_item(section->gobj(), menuItem.get());
    }
    // The last section is appended even when empty, so an empty item list still yields a menu with
    // one empty section.
    menu->append_section(section);
    g_variant_unref(target);
    return menu;
}

} // namespace

StartPageView::StartPageView() : Gtk::Box(Gtk::Orientation::VERTICAL) {
    StartPageStyle::install();
    set_name("start-page");
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_hexpand(true);
    scroller_.set_vexpand(true);
    column_.set_halign(Gtk::Align::CENTER);
    column_.set_valign(Gtk::Align::CENTER);
    // The column asks for 600 pixels of width, the same width each Apps section asks for.
    column_.set_size_request(600, -1);
    column_.set_margin_top(40);
    column_.set_margin_bottom(40);
    column_.set_margin_start(20);
    column_.set_margin_end(20);
    scroller_.set_child(column_);
    nameScrollBars(scroller_, "Start Page");
    append(scroller_);
    // A click on the background ends the address field's editing.
    auto backgroundClick = Gtk::GestureClick::create();
    backgroundClick->signal_pressed().connect([this](int, double, double) {
        if (auto* root = dynamic_cast<Gtk::Window*>(get_root())) {
            root->unset_focus();
        }
    });
    add_controller(backgroundClick);
    installActions();
    rebuildContent();
}

// The response handlers write to this view's fields, so they are disconnected before the dialogs
// are destroyed and cannot run against a view being torn down.
StartPageView::~StartPageView() {
    renameResponse_.disconnect();
    errorResponse_.disconnect();
    for (GtkWidget* dialog : {renameDialog_, errorDialog_}) {
        if (dialog) {
            gtk_window_destroy(GTK_WINDOW(dialog));
        }
    }
}

// Null when the page is not in a window; dialogs then get no parent.
Gtk::Window* StartPageView::window() { return dynamic_cast<Gtk::Window*>(get_root()); }

void StartPageView::rebuildPortRows() {
    // Only the data is recomputed; no widget changes until rebuildContent runs.
    portRows_ = StartPageModel::makePortRows(forwardedPorts, historyEntries, hostedAppsByBackend);
}

void StartPageView::rebuildContent() {
    // A push while a tile's menu is open waits until the menu closes: rebuilding
    // would destroy the tile and its open menu under the pointer.
    if (openTileMenu()) {
        rebuildPending_ = true;
        return;
    }
    rebuildPending_ = false;
    // Every control is made anew: a keyboard user stays on the one that shows
    // the same (or the nearest one). The new controls take the focus before the
    // old ones go, so that it never passes through the page around them.
    const std::optional<std::string> focused = focusedControlKey();
    // The old keys, in page order, let StartPageFocus pick a neighbour when the focused control
    // has no counterpart after the rebuild.
    std::vector<std::string> keysBefore;
    if (focused) {
        for (const auto& [key, control] : keyedControls()) {
            keysBefore.push_back(key);
        }
    }
    // The old sections stay in the column until the very end, after the new ones are appended and
    // have taken the focus.
    std::vector<Gtk::Widget*> oldSections;
    for (Gtk::Widget* child = column_.get_first_child(); child; child = child->get_next_sibling()) {
        oldSections.push_back(child);
    }
    // Only the new controls may be registered: keyedControls walks the whole column, old and new
    // children alike, but keys only the widgets in these lists and pointers.
    portTileViews_.clear();
    backendTileViews_.clear();
    refreshButtons_.clear();
    agentBox_ = nullptr;
    agentMainButton_ = nullptr;
    agentErrorButton_ = nullptr;

    column_.append(makeAppsSection());
    // The agent section appears only while the agent has been checked and is not connected.
    const auto agentCase = kestroAgentState.stateCase();
    if (agentCase != BrowserSession::KestroAgentState::Case::notChecked &&
        agentCase != BrowserSession::KestroAgentState::Case::connected) {
        column_.append(makeAgentSection());
    }
    if (Gtk::Widget* sections = makeBackendSections()) {
        column_.append(*sections);
    }
    column_.append(makeBackendLogsLink());
    if (focused) {
        std::vector<std::string> focusableAfter;
        for (const auto& [key, control] : keyedControls()) {
            // Only controls that can really take the focus are candidates, so the successor is
            // never a hidden or insensitive control.
            if (canTakeFocus(*control)) {
                focusableAfter.push_back(key);
            }
        }
        if (auto target = StartPageFocus::successor(*focused, keysBefore, focusableAfter)) {
            focusControl(*target);
        }
    }
    for (Gtk::Widget* section : oldSections) {
        column_.remove(*section);
    }
}

std::vector<std::pair<std::string, Gtk::Widget*>> StartPageView::keyedControls() {
    // Missing agent controls are null pointers; they all land on the nullptr key, which is erased
    // before the walk.
    std::map<Gtk::Widget*, std::string> keys;
    for (PortTileView* tile : portTileViews_) {
        keys[tile] = StartPageFocus::portTileKey(StartPageModel::rowEndpoint(tile->row()));
    }
    for (BackendTileView* tile : backendTileViews_) {
        keys[tile] = StartPageFocus::backendTileKey(tile->kind() ? std::optional(tile->kind()->identifier)
                                                                 : std::nullopt);
    }
    for (Gtk::Button* refresh : refreshButtons_) {
        keys[refresh] = StartPageFocus::refreshButtonKey(refresh->get_name());
    }
    keys[agentBox_] = StartPageFocus::agentBoxKey;
    keys[agentMainButton_] = StartPageFocus::agentMainButtonKey;
    keys[agentErrorButton_] = StartPageFocus::agentErrorButtonKey;
    keys[logsLinkButton_] = StartPageFocus::logsLinkKey;
    keys.erase(nullptr);
    // In the page's order, which is the order of the keyboard's Tab.
    std::vector<std::pair<std::string, Gtk::Widget*>> controls;
    // Depth-first in child order: a keyed widget is recorded before its descendants, and the walk
    // also descends into non-button keyed widgets such as the agent box, so controls nested in
    // them are found too.
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
        for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
            if (auto key = keys.find(child); key != keys.end()) {
                controls.emplace_back(key->second, child);
            }
            if (!dynamic_cast<Gtk::Button*>(child)) { // a tile's menu lives inside it
                walk(*child);
            }
        }
    };
    walk(column_);
    return controls;
}

bool StartPageView::canTakeFocus(Gtk::Widget& control) {
    // get_visible checks only the control's own visibility, not that of its ancestors.
    return control.get_focusable() && control.is_sensitive() && control.get_visible();
}

std::optional<std::string> StartPageView::focusedControlKey() {
    Gtk::Root* root = get_root();
    Gtk::Widget* focus = root ? root->get_focus() : nullptr;
    // A focus outside the page (or a page not in a window) yields no key, so a rebuild leaves that
    // focus alone.
    if (!focus || !focus->is_ancestor(*this)) {
        return std::nullopt;
    }
    // The controls themselves, or what they hold (a tile's open menu).
    for (const auto& [key, control] : keyedControls()) {
        // The first match in page order wins.
        if (focus == control || focus->is_ancestor(*control)) {
            return key;
        }
    }
    return std::nullopt;
}

bool StartPageView::focusControl(const std::string& key) {
    for (const auto& [shownKey, control] : keyedControls()) {
        if (shownKey == key && canTakeFocus(*control)) {
            // The result of grab_focus is returned; false when the key is not shown or its control
            // cannot take the focus.
            return control->grab_focus();
        }
    }
    return false;
}

// Kept until focusOnReturn manages to use it or finds the keyboard already on the page.
void StartPageView::rememberFocusedControl() { focusBeforeLeaving_ = focusedControlKey(); }

void StartPageView::focusOnReturn(const std::optional<BrowserSession::RemoteEndpoint>& cameFrom) {
    Gtk::Root* root = get_root();
    Gtk::Widget* focus = root ? root->get_focus() : nullptr;
    // Without a root nothing is focused and the remembered key stays for a later return.
    if (!root) {
        return;
    }
    // Once the keyboard is on the page, what it left from is history.
    if ((focus && (focus == this || focus->is_ancestor(*this))) ||
        (cameFrom && focusControl(StartPageFocus::portTileKey(*cameFrom))) ||
        (focusBeforeLeaving_ && focusControl(*focusBeforeLeaving_))) {
        focusBeforeLeaving_.reset();
    }
}

Gtk::PopoverMenu* StartPageView::openTileMenu() {
    for (PortTileView* tile : portTileViews_) {
        // A mapped popover is one currently on screen; port tiles are checked before backend tiles
        // and the first open menu is returned.
        if (tile->menuPopover().get_mapped()) {
            return &tile->menuPopover();
        }
    }
    for (BackendTileView* tile : backendTileViews_) {
        if (tile->menuPopover().get_mapped()) {
            return &tile->menuPopover();
        }
    }
    return nullptr;
}

void StartPageView::watchTileMenu(Gtk::PopoverMenu& menu) {
    // The closing menu belongs to a tile the rebuild replaces: it runs after the
    // menu's own signal (and the action the menu chose) has finished.
    menu.signal_closed().connect([this] {
        if (rebuildPending_) {
            // The idle callback is wrapped by lifetime_.guard around a view the callback needs.
            Glib::signal_idle().connect_once(lifetime_.guard([this] {
                // Checked again because a rebuild may already have run between the menu closing
                // and this idle callback, clearing the flag.
                if (rebuildPending_) {
                    rebuildContent();
                }
            }));
        }
    });
}

Gtk::Widget& StartPageView::makeAppsSection() {
    auto* section = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    section->set_size_request(600, -1);
    section->append(makeStartPageHeading("Apps"));
    if (portRows_.empty()) {
        section->append(makeStartPageLabel("No known apps. Start a backend, or navigate to a localhost URL.",
                                           {"dim-label", "caption"}));
        return *section;
    }
    for (std::size_t i = 0; i < portRows_.size(); i++) {
        // Tiles carry only their row index; clicks and menus look it up in portRows_ at that
        // moment, and both handlers check it against the current size.
        auto* tile = Gtk::make_managed<PortTileView>(i, portRows_[i]);
        tile->clickHandler = [this](std::size_t index) { handlePortTileClick(index); };
        tile->menuProvider = [this](std::size_t index) { return portTileMenu(index); };
        watchTileMenu(tile->menuPopover());
        portTileViews_.push_back(tile);
    }
    section->append(makeTileGrid(portTileViews_, 120));
    return *section;
}

void StartPageView::handlePortTileClick(std::size_t index) {
    if (index >= portRows_.size() || !delegate) {
        return;
    }
    // A hosted app opens its server-side port; a plain forwarded row opens its local port.
    if (const auto* hosted = std::get_if<StartPageHostedAppRow>(&portRows_[index])) {
        delegate->startPageViewDidRequestOpenServerPort(*this, hosted->app.port);
    } else {
        delegate->startPageViewDidRequestOpenForwardedPort(*this, std::get<StartPageActivePortRow>(portRows_[index]).local);
    }
}

Glib::RefPtr<Gio::MenuModel> StartPageView::portTileMenu(std::size_t index) {
    if (index >= portRows_.size()) {
        return {};
    }
    const auto& row = portRows_[index];
    // The model uses this flag to decide whether "Stop backend" is enabled.
    const bool agentConnected = kestroAgentState.stateCase() == BrowserSession::KestroAgentState::Case::connected;
    return makeMenu(StartPageModel::portTileMenu(row, agentConnected),
                    endpointVariant(StartPageModel::rowEndpoint(row)));
}

Gtk::Widget& StartPageView::makeAgentSection() {
    // The helper object ends with this function; the view keeps only pointers to its widgets for
    // the focus keys, and the caller appends the box.
    StartPageAgentBox agent(
        kestroAgentState,
        [this] {
            if (delegate) {
                delegate->startPageViewDidRequestAgentInstall(*this);
            }
        },
        [this] { presentFullError(); });
    agentBox_ = &agent.box();
    // Either button may be null; keyedControls drops null entries.
    agentMainButton_ = agent.mainButton();
    agentErrorButton_ = agent.errorButton();
    return agent.box();
}

void StartPageView::presentFullError() {
    // Only an agent in the error state has a full error to show, and only one such dialog is open
    // at a time.
    if (kestroAgentState.stateCase() != BrowserSession::KestroAgentState::Case::error || errorDialog_) {
        return;
    }
    GtkWidget* dialog = GTK_WIDGET(newAlert(window() ? window()->gobj() : nullptr, "Kestroagent Build Failed", ""));
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", "OK");
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_size_request(500, 200);
    scroller->set_has_frame(true);
    auto* text = Gtk::make_managed<Gtk::TextView>();
    text->set_editable(false);
    text->set_monospace(true);
    // Read-only, monospaced and wrapped, so the whole agent message can be read and selected.
    text->set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
    text->get_buffer()->set_text(kestroAgentState.message());
    gtk_accessible_update_property(GTK_ACCESSIBLE(text->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Full error", -1);
    scroller->set_child(*text);
    nameScrollBars(*scroller, "Full Error");
    adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), GTK_WIDGET(scroller->gobj()));
    errorResponse_ = ui::SignalConnection::connect<void(AdwMessageDialog*, const char*)>(
        dialog, "response", [this](AdwMessageDialog*, const char*) { errorDialog_ = nullptr; });
    errorDialog_ = dialog;
    nameResponseButtons(GTK_WIDGET(dialog));
    presentDialog(GTK_WINDOW(dialog));
}

void StartPageView::presentRenameAlert(const BrowserSession::PortForwardHistoryEntry& entry) {
    // An open rename dialog is replaced: its handler is disconnected first so it cannot clear the
    // pointers that are about to point at the new dialog and entry.
    if (renameDialog_) {
        renameResponse_.disconnect();
        gtk_window_destroy(GTK_WINDOW(renameDialog_));
    }
    GtkWidget* dialog = GTK_WIDGET(newAlert(window() ? window()->gobj() : nullptr, "Rename App",
                                            "Enter a name to display on the Start Page for this app."));
    adw_message_dialog_add_responses(ADW_MESSAGE_DIALOG(dialog), "cancel", "Cancel", "save", "Save", nullptr);
    adw_message_dialog_set_response_appearance(ADW_MESSAGE_DIALOG(dialog), "save", ADW_RESPONSE_SUGGESTED);
    adw_message_dialog_set_default_response(ADW_MESSAGE_DIALOG(dialog), "save");
    adw_message_dialog_set_close_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
    renameEntry_ = Gtk::make_managed<Gtk::Entry>();
    renameEntry_->set_size_request(260, -1);
    renameEntry_->set_activates_default(true);
    // Prefilled with the entry's display title, or else with the default title the model gives for
    // its host and port.
    renameEntry_->set_text(entry.displayTitle().value_or(
        StartPageModel::defaultPortTitle(entry.endpoint.host, entry.endpoint.port)));
    gtk_accessible_update_property(GTK_ACCESSIBLE(renameEntry_->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Name", -1);
    adw_message_dialog_set_extra_child(ADW_MESSAGE_DIALOG(dialog), GTK_WIDGET(renameEntry_->gobj()));
    // The endpoint rides with the handler: a rebuild while it is open changes nothing.
    renameResponse_ = ui::SignalConnection::connect<void(AdwMessageDialog*, const char*)>(
        dialog, "response", [this, endpoint = entry.endpoint](AdwMessageDialog*, const char* response) {
            // The text is read before the pointers are cleared, while the entry is still known.
            const std::string text = renameEntry_->get_text();
            renameDialog_ = nullptr;
            renameEntry_ = nullptr;
            if (std::string(response) != "save" || !delegate) {
                return;
            }
            // The delegate receives an optional title; nonEmptyTrimmed decides when the typed text
            // gives none.
            std::optional<std::string> title = nonEmptyTrimmed(text);
            delegate->startPageViewDidRenamePortEntry(*this, endpoint, title);
        });
    renameDialog_ = dialog;
    nameResponseButtons(GTK_WIDGET(dialog));
    // The name is what the user came to type.
    presentDialog(GTK_WINDOW(dialog), GTK_WIDGET(renameEntry_->gobj()));
}

Gtk::Widget* StartPageView::makeBackendSections() {
    if (backendSections.empty()) {
        // Null when there are no backend sections, so rebuildContent appends nothing for them.
        return nullptr;
    }
    auto* sections = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 24);
    for (const auto& section : backendSections) {
        sections->append(makeBackendSection(section));
    }
    return sections;
}

Gtk::Widget& StartPageView::makeBackendSection(const BrowserSession::BackendSectionModel& model) {
    StartPageBackendSection section(
        model, kestroAgentState.stateCase() == BrowserSession::KestroAgentState::Case::connected,
        [this](const std::optional<URL>& repository) {
            if (delegate) {
                delegate->startPageViewDidRequestRefreshRepository(*this, repository);
            }
        },
        [this](BackendTileView& tile) {
            // Each tile the section makes gets the view's click and menu handlers and is watched
            // so that a pending rebuild runs when its menu closes.
            tile.clickHandler = [this](const BackendTileView::Kind& tileKind) { handleBackendTileClick(tileKind); };
            tile.menuProvider = [this](const BackendTileView::Kind& tileKind) { return backendTileMenu(tileKind); };
            watchTileMenu(tile.menuPopover());
        });
    // The refresh button and tiles are recorded for focus keys; the button's widget name becomes
    // its key.
    refreshButtons_.push_back(&section.refreshButton());
    backendTileViews_.insert(backendTileViews_.end(), section.tiles().begin(), section.tiles().end());
    return section.box();
}

void StartPageView::handleBackendTileClick(const BackendTileView::Kind& kind) {
    // A tile without a kind is the new-backend tile.
    if (!kind) {
        if (delegate) {
            delegate->startPageViewDidRequestNewBackend(*this);
        }
    } else if (kind->state.stateCase() == BackendState::Case::running) {
        // Clicking a running backend only highlights its apps' tiles; the delegate is not told.
        flashHostedAppTiles(kind->identifier);
    } else if (delegate) {
        delegate->startPageViewDidRequestStartOrInstallBackend(*this, kind->identifier);
    }
}

Glib::RefPtr<Gio::MenuModel> StartPageView::backendTileMenu(const BackendTileView::Kind& kind) {
    if (!kind) {
        // The new-backend tile has a single fixed item and no target.
        auto menu = Gio::Menu::create();
        menu->append("New Backend\u2026", "startpage.new-backend");
        return menu;
    }
    // The string target is what makes makeMenu use the "unavailable" action for disabled items.
    return makeMenu(StartPageModel::backendTileMenu(*kind), g_variant_new_string(kind->identifier.c_str()));
}

void StartPageView::flashHostedAppTiles(const std::string& backendIdentifier) {
    auto apps = hostedAppsByBackend.find(backendIdentifier);
    if (apps == hostedAppsByBackend.end()) {
        return;
    }
    std::vector<PortTileView*> tiles;
    for (const auto& app : apps->second) {
        // For each app, only the first row with the same backend and port counts, and then only
        // the tile shown with that row's index; apps with no such row flash nothing.
        for (std::size_t i = 0; i < portRows_.size(); i++) {
            const auto* hosted = std::get_if<StartPageHostedAppRow>(&portRows_[i]);
            if (!hosted || hosted->app.backendIdentifier != backendIdentifier || hosted->app.port != app.port) {
                continue;
            }
            for (PortTileView* tile : portTileViews_) {
                if (tile->index() == i) {
                    tiles.push_back(tile);
                    break;
                }
            }
            break;
        }
    }
    for (PortTileView* tile : tiles) {
        tile->flashHighlight();
    }
}

Gtk::Widget& StartPageView::makeBackendLogsLink() {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    row->set_halign(Gtk::Align::CENTER);
    logsLinkButton_ = Gtk::make_managed<Gtk::Button>("View backend logs");
    logsLinkButton_->add_css_class("flat");
    logsLinkButton_->add_css_class("link");
    logsLinkButton_->signal_clicked().connect([this] {
        if (delegate) {
            // No backend is named, so the request is for the logs page without a particular
            // backend chosen.
            delegate->startPageViewDidRequestBackendLogsFor(*this, std::nullopt);
        }
    });
    row->append(*logsLinkButton_);
    return *row;
}

} // namespace wendar
