/*
 * Shows a session's backends in a selectable list beside a read-only log view of the selected one,
 * refreshed from each pushed batch of statuses and snapshots. updateBackendLogs stores the ordered
 * statuses and the snapshots by identifier. reloadBackendList brings the rows in line with them,
 * selectBackend settles which backend is shown, and renderSelectedLog fills the log pane and its
 * overlays. Two guard flags keep the widgets' own signals from counting as the user's:
 * isAdjustingSelection_ silences rowSelected while rows or the selection change in code, and
 * isAdjustingScroll_ keeps scroll moves made here from changing followsEnd_.
 */
#include "app/startpage/BackendLogsView.h"

#include "app/servers/AccessibleName.h"
#include "app/startpage/StartPageModel.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/scrollbar.h>

#include <algorithm>

namespace wendar {

BackendLogsView::BackendLogsView() : Gtk::Box(Gtk::Orientation::VERTICAL, 16) {
    set_name("backend-logs");
    set_margin_top(24);
    set_margin_bottom(24);
    set_margin_start(32);
    set_margin_end(32);
    title_.set_text("Backend Logs");
    title_.set_xalign(0);
    title_.add_css_class("title-2");
    append(title_);

    listScroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    listScroller_.set_has_frame(true);
    listScroller_.set_child(list_);
    list_.set_selection_mode(Gtk::SelectionMode::SINGLE);
    list_.add_css_class("navigation-sidebar");
    gtk_accessible_update_property(GTK_ACCESSIBLE(list_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Backends", -1);
    // Every selection change reaches rowSelected, including a deselection to null and those made
    // in code; rowSelected filters them.
    list_.signal_row_selected().connect([this](Gtk::ListBoxRow* row) { rowSelected(row); });
    listPane_.set_child(listScroller_);
    setAccessibleName(listPane_, "Backend List");
    nameScrollBars(listScroller_, "Backends");
    listPane_.set_size_request(240, -1);
    // Covers the empty list; reloadBackendList shows it exactly when there are no statuses.
    listPlaceholder_.set_text("No backends available.");
    listPlaceholder_.add_css_class("dim-label");
    listPlaceholder_.set_halign(Gtk::Align::CENTER);
    listPlaceholder_.set_valign(Gtk::Align::CENTER);
    listPlaceholder_.set_visible(true);
    listPane_.add_overlay(listPlaceholder_);
    content_.append(listPane_);

    logText_.set_editable(false);
    logText_.set_cursor_visible(false);
    logText_.set_monospace(true);
    logText_.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
    logText_.set_left_margin(8);
    logText_.set_right_margin(8);
    logText_.set_top_margin(12);
    logText_.set_bottom_margin(12);
    gtk_accessible_update_property(GTK_ACCESSIBLE(logText_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Log", -1);
    // A snapshot's error message is inserted with this tag, so it stands apart from ordinary log
    // text.
    errorTag_ = logText_.get_buffer()->create_tag("error");
    errorTag_->property_foreground() = "#c01c28";
    logScroller_.set_has_frame(true);
    setAccessibleName(logPane_, "Backend Log");
    nameScrollBars(logScroller_, "Log");
    logScroller_.set_child(logText_);
    logScroller_.set_size_request(420, 320);
    logPane_.set_child(logScroller_);
    // Follow the end as the log grows, until the user scrolls up to read.
    auto adjustment = logScroller_.get_vadjustment();
    // Fires when the content's extent or page size changes, as when text is added. While
    // following, the view jumps to the bottom (upper minus page size), and the flag keeps the
    // value change this causes from being judged as a user scroll.
    adjustment->signal_changed().connect([this, adjustment] {
        if (followsEnd_) {
            isAdjustingScroll_ = true;
            adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
            isAdjustingScroll_ = false;
        }
    });
    // Any other scroll decides following: the view counts as at the end when it is within 4 units
    // of the bottom. With upper 1000 and page 300, a value of 697 gives 997 ≥ 996 and keeps
    // following, while 690 gives 990 and stops it.
    adjustment->signal_value_changed().connect([this, adjustment] {
        if (!isAdjustingScroll_) {
            followsEnd_ = adjustment->get_value() + adjustment->get_page_size() >= adjustment->get_upper() - 4;
        }
    });
    logPane_.set_hexpand(true);
    logPane_.set_vexpand(true);
    // This placeholder and the spinner sit over the log pane; renderSelectedLog shows and hides
    // them.
    placeholder_.add_css_class("dim-label");
    placeholder_.set_halign(Gtk::Align::CENTER);
    placeholder_.set_valign(Gtk::Align::CENTER);
    logPane_.add_overlay(placeholder_);
    loading_.set_halign(Gtk::Align::END);
    loading_.set_valign(Gtk::Align::START);
    loading_.set_margin_top(12);
    loading_.set_margin_end(12);
    loading_.set_visible(false);
    gtk_accessible_update_property(GTK_ACCESSIBLE(loading_.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, "Loading", -1);
    logPane_.add_overlay(loading_);
    content_.append(logPane_);
    content_.set_vexpand(true);
    append(content_);

    truncated_.set_xalign(0);
    truncated_.add_css_class("dim-label");
    truncated_.add_css_class("caption");
    truncated_.set_visible(false);
    append(truncated_);
    // The page starts with no statuses, so the placeholder reads "No backends available."
    renderSelectedLog();
}

BackendLogsView::~BackendLogsView() = default;

std::string BackendLogsView::truncationNotice() {
    // Fixed text; 256 × 1024 = 262,144, so both figures name the same size.
    return "Showing the last 256 KB (" + std::string("262,144") + " bytes) of output.";
}

void BackendLogsView::updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                                        const std::vector<BackendLogsSnapshot>& snapshots) {
    // Snapshots are keyed anew on each push, so a backend missing from this batch loses its old
    // snapshot; for a duplicate identifier the later snapshot wins.
    backendStatuses_ = StartPageModel::orderedLogStatuses(statuses);
    logSnapshotsByIdentifier_.clear();
    for (const auto& snapshot : snapshots) {
        logSnapshotsByIdentifier_.insert_or_assign(snapshot.identifier, snapshot);
    }
    // The current selection is kept when its backend is still listed.
    reloadBackendList(selectedIdentifier_);
}

void BackendLogsView::reloadBackendList(const std::optional<std::string>& keeping) {
    // Held for the whole rebuild: appending, focusing and removing rows can change the list's
    // selection, and none of that may reach the delegate.
    isAdjustingSelection_ = true;
    std::vector<std::string> identifiers;
    for (const auto& status : backendStatuses_) {
        identifiers.push_back(status.identifier);
    }
    if (identifiers == rowIdentifiers_) {
        // The same backends (a log line, a new state): the rows stay, with the
        // keyboard focus on one of them, and only say what changed.
        for (std::size_t i = 0; i < backendStatuses_.size(); i++) {
            // Rows match statuses one to one here because the identifiers are equal in order.
            showStatus(*list_.get_row_at_index(static_cast<int>(i)), backendStatuses_[i]);
        }
    } else {
        // The new rows come after the old ones and take the keyboard focus from
        // them before they go: it stays on the backend it was on (else on the one
        // that becomes selected), never passing through the page around the list.
        std::optional<std::string> focusedIdentifier;
        // Old rows stay until the new ones exist, so focus can move straight from one to the
        // other.
        std::vector<Gtk::Widget*> oldRows;
        Gtk::Root* root = get_root();
        Gtk::Widget* focus = root ? root->get_focus() : nullptr;
        for (Gtk::Widget* row = list_.get_first_child(); row; row = row->get_next_sibling()) {
            auto* listRow = dynamic_cast<Gtk::ListBoxRow*>(row);
            // Focus may sit on the row itself or on a widget inside it.
            if (focus && listRow && (focus == row || focus->is_ancestor(*row))) {
                // rowIdentifiers_ still describes the old rows, so the old row's index finds its
                // backend.
                focusedIdentifier = rowIdentifiers_.at(static_cast<std::size_t>(listRow->get_index()));
            }
            oldRows.push_back(row);
        }
        for (const auto& status : backendStatuses_) {
            auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
            cell->set_margin_start(8);
            cell->set_margin_end(8);
            cell->set_valign(Gtk::Align::CENTER);
            cell->set_size_request(-1, 48);
            auto* primary = Gtk::make_managed<Gtk::Label>();
            primary->set_xalign(0);
            primary->add_css_class("heading");
            auto* secondary = Gtk::make_managed<Gtk::Label>();
            secondary->set_xalign(0);
            secondary->set_ellipsize(Pango::EllipsizeMode::END);
            secondary->add_css_class("dim-label");
            secondary->add_css_class("caption");
            cell->append(*primary);
            cell->append(*secondary);
            // Appending a non-row child wraps it in a new list row after every old row. Its index
            // is the old row count plus the status's position: with 3 old rows, the second status
            // lands at index 4.
            list_.append(*cell);
            showStatus(*list_.get_row_at_index(static_cast<int>(oldRows.size() + (&status - backendStatuses_.data()))),
                       status);
        }
        if (focusedIdentifier) {
            auto kept = std::find(identifiers.begin(), identifiers.end(), *focusedIdentifier);
            if (kept == identifiers.end()) {
                // When the focused backend is gone, focus goes to the backend being kept, and
                // failing that to the first new row.
                kept = std::find(identifiers.begin(), identifiers.end(), keeping.value_or(""));
            }
            const std::size_t index = kept == identifiers.end() ? 0 : std::size_t(kept - identifiers.begin());
            // The lookup is null when no new rows were made, and then focus is left where it is.
            if (Gtk::ListBoxRow* row = list_.get_row_at_index(static_cast<int>(oldRows.size() + index))) {
                row->grab_focus();
            }
        }
        // Rows are removed only after focus has moved, so focus never falls back to the page.
        for (Gtk::Widget* row : oldRows) {
            list_.remove(*row);
        }
        rowIdentifiers_ = std::move(identifiers);
    }
    isAdjustingSelection_ = false;
    listPlaceholder_.set_visible(backendStatuses_.empty());
    // Without a selection to keep, the first backend is chosen. Notification is off, so a push
    // never counts as the user's pick.
    std::optional<std::string> target = keeping;
    if (!target && !backendStatuses_.empty()) {
        target = backendStatuses_.front().identifier;
    }
    selectBackend(target, false, !backendStatuses_.empty());
}

void BackendLogsView::showStatus(Gtk::ListBoxRow& row, const BrowserSession::AppBackendStatus& status) {
    // Relies on the cell built in reloadBackendList: a box whose first child is the name label and
    // whose second is the status label.
    auto* cell = row.get_child();
    auto* primary = dynamic_cast<Gtk::Label*>(cell->get_first_child());
    auto* secondary = dynamic_cast<Gtk::Label*>(primary->get_next_sibling());
    const std::string statusText = StartPageModel::backendLogStatusText(status.state);
    // A screen reader hears a row's name again only when it changes.
    if (primary->get_text().raw() == status.displayName && secondary->get_text().raw() == statusText) {
        return;
    }
    primary->set_text(status.displayName);
    secondary->set_text(statusText);
    // The row's accessible name is the display name, a comma and the status text.
    gtk_accessible_update_property(GTK_ACCESSIBLE(row.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   (status.displayName + ", " + statusText).c_str(), -1);
}

void BackendLogsView::focusBackendList() {
    Gtk::ListBoxRow* row = list_.get_selected_row();
    if (!row) {
        row = list_.get_row_at_index(0);
    }
    if (row) {
        row->grab_focus();
    }
}

void BackendLogsView::selectBackend(const std::optional<std::string>& identifier, bool notifyDelegate,
                                    bool fallbackToFirst) {
    std::optional<std::string> target;
    int targetRow = -1;
    // A requested backend that is no longer listed counts as not found.
    for (std::size_t i = 0; i < backendStatuses_.size(); i++) {
        if (identifier && backendStatuses_[i].identifier == *identifier) {
            target = identifier;
            targetRow = static_cast<int>(i);
        }
    }
    // Falls back to the first row only when asked, as reloadBackendList does for a non-empty list.
    if (!target && fallbackToFirst && !backendStatuses_.empty()) {
        target = backendStatuses_.front().identifier;
        targetRow = 0;
    }
    // With no target the selection is forgotten; the list's highlighted row is cleared only when
    // there are no backends.
    if (!target) {
        selectedIdentifier_.reset();
        if (backendStatuses_.empty()) {
            list_.unselect_all();
        }
        renderSelectedLog();
        return;
    }
    // Compared before the assignment, so the scroll reset and the delegate call happen only on a
    // real change; choosing the same backend again only re-renders.
    const bool isNew = target != selectedIdentifier_;
    selectedIdentifier_ = target;
    if (isNew) {
        followsEnd_ = true; // another backend's log opens at its newest line
    }
    Gtk::ListBoxRow* row = list_.get_row_at_index(targetRow);
    // Selecting in code emits row-selected, and the flag stops rowSelected from calling back here
    // with notifyDelegate true.
    if (row && list_.get_selected_row() != row) {
        isAdjustingSelection_ = true;
        list_.select_row(*row);
        isAdjustingSelection_ = false;
    }
    renderSelectedLog();
    if (isNew && notifyDelegate && delegate) {
        delegate->backendLogsViewDidSelectBackend(*this, *target);
    }
}

void BackendLogsView::rowSelected(Gtk::ListBoxRow* row) {
    // Selections made in code are ignored here.
    if (isAdjustingSelection_) {
        return;
    }
    // A null row means the list lost its selection. That clears the page only when the list is
    // empty; otherwise the current backend stays shown.
    if (!row) {
        if (backendStatuses_.empty()) {
            selectBackend(std::nullopt, true, false);
        }
        return;
    }
    const int index = row->get_index();
    // After a rebuild, row indices match statuses; the bounds check covers a row that has no
    // status.
    if (index >= 0 && static_cast<std::size_t>(index) < backendStatuses_.size()) {
        selectBackend(backendStatuses_[static_cast<std::size_t>(index)].identifier, true, false);
    }
}

void BackendLogsView::renderSelectedLog() {
    auto buffer = logText_.get_buffer();
    // The stored identifier may name a backend that has left the list, and such a selection is
    // shown as none.
    const bool selectedInList =
        selectedIdentifier_ && std::any_of(backendStatuses_.begin(), backendStatuses_.end(), [&](const auto& status) {
            return status.identifier == *selectedIdentifier_;
        });
    if (!selectedInList) {
        placeholder_.set_text(backendStatuses_.empty() ? "No backends available." : "Select a backend to view logs.");
        placeholder_.set_visible(true);
        buffer->set_text("");
        truncated_.set_visible(false);
        loading_.stop();
        loading_.set_visible(false);
        return;
    }
    placeholder_.set_visible(false);
    auto found = logSnapshotsByIdentifier_.find(*selectedIdentifier_);
    // A listed backend may have no snapshot yet. It then shows "No logs yet.", with no spinner and
    // no truncation notice.
    const BackendLogsSnapshot* snapshot = found == logSnapshotsByIdentifier_.end() ? nullptr : &found->second;
    const bool loading = snapshot && snapshot->isLoading;
    loading_.set_visible(loading);
    if (loading) {
        loading_.start();
    } else {
        loading_.stop();
    }

    // A non-empty error replaces the log text entirely; an empty message counts as none.
    if (snapshot && snapshot->errorMessage && !snapshot->errorMessage->empty()) {
        buffer->set_text("");
        buffer->insert_with_tag(buffer->begin(), *snapshot->errorMessage, errorTag_);
    } else {
        // Precedence: the loading text first, then the snapshot's contents, then "No logs yet."
        buffer->set_text(loading ? "Loading logs\u2026"
                         : snapshot && !snapshot->contents.empty() ? snapshot->contents
                                                                    : "No logs yet.");
    }
    if (followsEnd_) {
        // The text view lays the new text out over the next frames: scroll to
        // its end then, and take no scroll position of that layout as the user's.
        isAdjustingScroll_ = true;
        // A temporary mark at the end lets scroll_to reach the last line; it is deleted once used.
        auto end = buffer->create_mark(buffer->end());
        logText_.scroll_to(end, 0.0, 0.0, 1.0);
        buffer->delete_mark(end);
        // Runs on three frames in a row and pins the value to the bottom each time. Only then does
        // it clear the flag, so growth while the new text is laid out is not taken as the user
        // scrolling up.
        logText_.add_tick_callback([this, frames = 0](const Glib::RefPtr<Gdk::FrameClock>&) mutable {
            auto adjustment = logScroller_.get_vadjustment();
            adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
            if (++frames < 3) {
                return true;
            }
            isAdjustingScroll_ = false;
            return false;
        });
    }
    // The notice text is fixed; only its visibility follows the snapshot's isTruncated flag.
    truncated_.set_text(truncationNotice());
    truncated_.set_visible(snapshot && snapshot->isTruncated);
}

} // namespace wendar
