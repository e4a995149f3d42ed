#pragma once

#include "app/session/BrowserSessionLogsPage.h"
#include "app/startpage/BackendLogsViewDelegate.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/textview.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// The backend logs page of a tab: the session's backends on the left (the agent
// first), the selected backend's log on the right. The log follows its end as
// it grows unless the user scrolled up. A selection by the user is told to the
// delegate, which subscribes to that backend's log; the content view's own
// selections are not. Pushes (every log line and state) keep the rows, and the
// keyboard focus on them, while the list shows the same backends. Main queue
// only.
class BackendLogsView : public Gtk::Box, public BrowserSessionLogsPage {
public:
    BackendLogsView();
    ~BackendLogsView() override;

    BackendLogsViewDelegate* delegate = nullptr; // the content view, which outlives the page

    void updateBackendLogs(const std::vector<BrowserSession::AppBackendStatus>& statuses,
                           const std::vector<BackendLogsSnapshot>& snapshots) override;
    void selectBackend(const std::optional<std::string>& identifier, bool notifyDelegate, bool fallbackToFirst);
    // Gives the keyboard focus to the selected backend's row (the first row when
    // none is selected), so that the arrows move through the list at once.
    void focusBackendList();
    const std::optional<std::string>& selectedIdentifier() const { return selectedIdentifier_; }

    const std::vector<BrowserSession::AppBackendStatus>& backendStatuses() const { return backendStatuses_; }
    Gtk::ListBox& list() { return list_; }
    Gtk::TextView& logTextView() { return logText_; }
    Gtk::ScrolledWindow& logScrollView() { return logScroller_; }
    const Gtk::Label& placeholderLabel() const { return placeholder_; }
    const Gtk::Label& listPlaceholderLabel() const { return listPlaceholder_; }
    const Gtk::Label& truncatedLabel() const { return truncated_; }
    const Gtk::Spinner& loadingIndicator() const { return loading_; }

    // The notice under a cut log: "Showing the last 256 KB (262,144 bytes) of output."
    static std::string truncationNotice();

private:
    void reloadBackendList(const std::optional<std::string>& keeping);
    // Shows the backend's name and status in its row (made by reloadBackendList).
    static void showStatus(Gtk::ListBoxRow& row, const BrowserSession::AppBackendStatus& status);
    void renderSelectedLog();
    void rowSelected(Gtk::ListBoxRow* row);

    std::vector<BrowserSession::AppBackendStatus> backendStatuses_;
    std::vector<std::string> rowIdentifiers_; // the backends of the list's rows, in order
    std::map<std::string, BackendLogsSnapshot> logSnapshotsByIdentifier_;
    std::optional<std::string> selectedIdentifier_;
    bool isAdjustingSelection_ = false;
    bool followsEnd_ = true;       // the log view stays at the newest line
    bool isAdjustingScroll_ = false;

    Gtk::Label title_;
    Gtk::Box content_{Gtk::Orientation::HORIZONTAL, 16};
    Gtk::Overlay listPane_;
    Gtk::ScrolledWindow listScroller_;
    Gtk::ListBox list_;
    Gtk::Label listPlaceholder_;
    Gtk::Overlay logPane_;
    Gtk::ScrolledWindow logScroller_;
    Gtk::TextView logText_;
    Gtk::Label placeholder_;
    Gtk::Spinner loading_;
    Gtk::Label truncated_;
    Glib::RefPtr<Gtk::TextTag> errorTag_;
};

} // namespace wendar
