#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include "platform/ui/SignalConnection.h"

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace wendar {

// The find bar of a tab: a small floating panel in the top-right corner of the
// tab's overlay that searches the web page's text with WebKit's find
// controller. The panel and its controls exist only while it is shown, and it
// is shown only over a web page.
//
// Main queue only.
class FindBar {
public:
    // host: the overlay the panel floats in, also the widget that beeps.
    explicit FindBar(Gtk::Overlay& host);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    // The page searched (not owned); null when the tab shows no web page, which closes the bar.
    void setWebView(WebKitWebView* webView);

    // The standard find commands by tag: 1 show, 2 next, 3 previous, 7 use selection.
    void performAction(std::optional<int> tag);
    void show(bool useSelection);
    // Return in the field (with Shift: backwards).
    void searchFieldEnter(bool shiftHeld);
    void findNext() { findAgain(false); }
    void findPrevious() { findAgain(true); }
    void close(bool clearSelection);
    // Keeps the panel the overlay's topmost child after a page was added.
    void raise();

    bool shown() const { return container_ != nullptr; }
    Gtk::Widget* container() const { return container_; }
    Gtk::Entry* searchField() const { return searchField_; }
    Gtk::Label* resultLabel() const { return resultLabel_; }
    Gtk::Button* previousButton() const { return previousButton_; }
    Gtk::Button* nextButton() const { return nextButton_; }
    Gtk::Button* doneButton() const { return doneButton_; }
    const std::string& lastFindString() const { return lastFindString_; }
    // The matches of the last search in the page, as WebKit counted them.
    std::optional<unsigned> matchCount() const { return matchCount_; }

private:
    void beep();
    void updateButtons();
    void findAgain(bool backwards);
    void findStep(const std::string& text, bool backwards, bool beep);
    void showResult(bool matchFound, bool beep);
    void clearResult();
    void useSelection();
    void textChanged();
    void clearPageSelection();

    Gtk::Overlay& host_;
    WebKitWebView* webView_ = nullptr;
    std::vector<ui::SignalConnection> finderSignals_;
    dispatch::LifetimeToken lifetime_;

    std::string lastFindString_;
    Gtk::Widget* container_ = nullptr;
    Gtk::Entry* searchField_ = nullptr;
    Gtk::Label* resultLabel_ = nullptr;
    Gtk::Button* previousButton_ = nullptr;
    Gtk::Button* nextButton_ = nullptr;
    Gtk::Button* doneButton_ = nullptr;
    std::optional<unsigned> matchCount_;
    bool beepPending_ = false;
};

} // namespace wendar
