/*
 * Runs a floating find panel over a tab's overlay against WebKit's find controller. setWebView
 * routes the controller's found, failed and counted signals into showResult and matchCount_. show
 * builds the panel and keeps non-owning pointers to its widgets, which close() clears before it
 * removes the panel. Every search goes through findStep, which either steps from the current match
 * or starts a new counted search. beepPending_ carries whether a failure that WebKit reports later
 * should beep. lastFindString_ outlives close(), so the next show resumes the same search.
 */
#include "app/content/FindBar.h"

#include "app/window/DesktopActions.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/values/UnicodeText.h"

#include <webkit/webkit.h>

#include <memory>

namespace wendar {

namespace {

// Runs after a failed search and on close, so that no stale selection stays highlighted in the
// page.
constexpr const char* clearSelectionScript = "window.getSelection().removeAllRanges();";

void nameForScreenReaders(Gtk::Widget& widget, const char* name) {
    // The -1 ends GTK's variadic property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

} // namespace

FindBar::FindBar(Gtk::Overlay& host) : host_(host) {}

FindBar::~FindBar() = default;

void FindBar::setWebView(WebKitWebView* webView) {
    if (webView == webView_) {
        return;
    }
    // The old view's search ends before the swap, and its signals are dropped, so the old
    // controller can no longer update this bar.
    close(false);
    finderSignals_.clear();
    webView_ = webView;
    if (!webView_) {
        return;
    }
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    finderSignals_.push_back(ui::SignalConnection::connect<void(WebKitFindController*, guint)>(
        finder, "found-text", [this](WebKitFindController*, guint) { showResult(true, beepPending_); }));
    finderSignals_.push_back(ui::SignalConnection::connect<void(WebKitFindController*)>(
        finder, "failed-to-find-text", [this](WebKitFindController*) {
            // A count of 0 makes the next findStep with the same text start a new search instead
            // of stepping.
            matchCount_ = 0;
            showResult(false, beepPending_);
        }));
    finderSignals_.push_back(ui::SignalConnection::connect<void(WebKitFindController*, guint)>(
        finder, "counted-matches", [this](WebKitFindController*, guint count) { matchCount_ = count; }));
}

void FindBar::beep() { DesktopActions::shared().beep(&host_); }

void FindBar::performAction(std::optional<int> tag) {
    if (!webView_) {
        return;
    }
    // No tag acts like tag 1 and opens the bar seeded from the selection; any unknown tag only
    // beeps.
    switch (tag.value_or(1)) {
    case 1:
        show(true);
        break;
    case 2:
        // Next, previous and use-selection open the bar without reading the selection, then act.
        if (!shown()) {
            show(false);
        }
        findNext();
        break;
    case 3:
        if (!shown()) {
            show(false);
        }
        findPrevious();
        break;
    case 7:
        if (!shown()) {
            show(false);
        }
        useSelection();
        break;
    default:
        beep();
        break;
    }
}

void FindBar::show(bool useSelectionText) {
    if (!webView_) {
        return;
    }
    // An open bar is only refocused; a second panel is never built.
    if (shown()) {
        searchField_->grab_focus();
        if (useSelectionText) {
            useSelection();
        }
        return;
    }
    auto* panel = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    panel->add_css_class("osd");
    panel->add_css_class("toolbar");
    panel->set_halign(Gtk::Align::END);
    panel->set_valign(Gtk::Align::START);
    panel->set_margin_top(12);
    panel->set_margin_end(12);
    panel->set_margin_start(12);
    nameForScreenReaders(*panel, "Find in page");

    auto* field = Gtk::make_managed<Gtk::Entry>();
    field->set_placeholder_text("Find");
    field->set_size_request(180, -1);
    field->set_icon_from_icon_name("edit-find-symbolic", Gtk::Entry::IconPosition::PRIMARY);
    nameForScreenReaders(*field, "Find");
    if (!lastFindString_.empty()) {
        field->set_text(lastFindString_);
    }
    auto* previous = Gtk::make_managed<Gtk::Button>("Previous");
    nameForScreenReaders(*previous, "Previous");
    auto* next = Gtk::make_managed<Gtk::Button>("Next");
    nameForScreenReaders(*next, "Next");
    auto* result = Gtk::make_managed<Gtk::Label>("");
    result->add_css_class("dim-label");
    nameForScreenReaders(*result, "Find result");
    auto* done = Gtk::make_managed<Gtk::Button>("Done");
    nameForScreenReaders(*done, "Done");
    panel->append(*field);
    panel->append(*previous);
    panel->append(*next);
    panel->append(*result);
    panel->append(*done);

    // The panel's widgets go with the panel, and the panel only through close().
    // Shift+Return is taken by the key controller below before the field activates.
    field->signal_activate().connect([this] { searchFieldEnter(false); });
    field->signal_changed().connect([this] { textChanged(); });
    previous->signal_clicked().connect([this] { findPrevious(); });
    next->signal_clicked().connect([this] { findNext(); });
    done->signal_clicked().connect([this] { close(true); });
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType state) {
            // Escape closes the bar and clears the page selection; returning true stops the key
            // from going any further.
            if (key == GDK_KEY_Escape) {
                close(true);
                return true;
            }
            if ((key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) &&
                static_cast<bool>(state & Gdk::ModifierType::SHIFT_MASK)) {
                searchFieldEnter(true);
                return true;
            }
            return false;
        },
        false);
    field->add_controller(keys);

    // These pointers stay valid only until close() removes the panel.
    container_ = panel;
    searchField_ = field;
    resultLabel_ = result;
    previousButton_ = previous;
    nextButton_ = next;
    doneButton_ = done;
    host_.add_overlay(*panel);
    // Focus is taken only once the overlay sits in a window.
    if (host_.get_root()) {
        field->grab_focus();
    }
    updateButtons();
    // A selection replaces the old search. Without one, the last search runs again without a beep.
    if (useSelectionText) {
        useSelection();
    } else if (!lastFindString_.empty()) {
        findStep(lastFindString_, false, false);
    }
}

void FindBar::raise() {
    if (container_) {
        // A null sibling moves the panel to the last child position, which draws on top of pages
        // added later.
        gtk_widget_insert_before(container_->gobj(), GTK_WIDGET(host_.gobj()), nullptr);
    }
}

void FindBar::searchFieldEnter(bool shiftHeld) {
    if (!webView_) {
        return;
    }
    if (shiftHeld) {
        findPrevious();
    } else {
        findNext();
    }
}

// The field's word, else the last one searched; with neither, only a beep.
void FindBar::findAgain(bool backwards) {
    std::string text = searchField_ ? trimmingWhitespaceAndNewlines(searchField_->get_text().raw()) : "";
    if (text.empty()) {
        text = lastFindString_;
    }
    if (text.empty()) {
        beep();
        return;
    }
    if (webView_) {
        // Explicit next or previous presses beep when nothing is found.
        findStep(text, backwards, true);
    }
}

void FindBar::findStep(const std::string& text, bool backwards, bool beepOnFailure) {
    if (!webView_) {
        return;
    }
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    // Whitespace-only text ends the search and clears the result instead of searching.
    if (trimmed.empty()) {
        clearResult();
        if (beepOnFailure) {
            beep();
        }
        return;
    }
    lastFindString_ = trimmed;
    updateButtons();
    // Read by the signal handlers when WebKit reports the outcome later.
    beepPending_ = beepOnFailure;
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    const char* current = webkit_find_controller_get_search_text(finder);
    // The same text again steps from the current match; a new text starts over.
    if (current && trimmed == current && matchCount_.value_or(0) > 0) {
        if (backwards) {
            webkit_find_controller_search_previous(finder);
        } else {
            webkit_find_controller_search_next(finder);
        }
        return;
    }
    // G_MAXUINT sets no practical limit on the number of matches.
    guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    if (backwards) {
        options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    }
    // Counting first makes counted-matches update matchCount_, which gates stepping in later
    // calls.
    webkit_find_controller_count_matches(finder, trimmed.c_str(), options, G_MAXUINT);
    webkit_find_controller_search(finder, trimmed.c_str(), options, G_MAXUINT);
}

void FindBar::showResult(bool matchFound, bool beepOnFailure) {
    if (resultLabel_) {
        resultLabel_->set_text(matchFound ? "Match found" : "No matches");
    }
    if (!matchFound && beepOnFailure) {
        beep();
    }
    updateButtons();
    // Clears any stale selection after a miss.
    if (!matchFound) {
        clearPageSelection();
    }
}

void FindBar::clearResult() {
    if (resultLabel_) {
        resultLabel_->set_text("");
    }
    // With the count reset, the next search starts over.
    matchCount_.reset();
    updateButtons();
    if (webView_) {
        webkit_find_controller_search_finish(webkit_web_view_get_find_controller(webView_));
    }
    clearPageSelection();
}

void FindBar::clearPageSelection() {
    if (webView_) {
        // The script is started without a callback, and its result is ignored.
        webkit_web_view_evaluate_javascript(webView_, clearSelectionScript, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

void FindBar::textChanged() {
    if (!searchField_) {
        return;
    }
    const std::string trimmed = trimmingWhitespaceAndNewlines(searchField_->get_text().raw());
    if (trimmed.empty()) {
        // An emptied field also forgets the last search, so Previous and Next are disabled.
        lastFindString_.clear();
        clearResult();
        return;
    }
    lastFindString_ = trimmed;
    if (webView_) {
        findStep(trimmed, false, false);
    }
}

// The page's selected text becomes the search.
void FindBar::useSelection() {
    if (!webView_) {
        return;
    }
    // The C callback gets the watch and a raw pointer to the bar on the heap. release() hands
    // ownership to WebKit, and the callback adopts it back, so the record is freed on every path.
    struct Pending {
        dispatch::LifetimeToken::Watch watch;
        FindBar* bar;
    };
    auto pending = std::make_unique<Pending>(Pending{lifetime_.watch(), this});
    webkit_web_view_evaluate_javascript(
        webView_, "window.getSelection().toString()", -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            auto value = ui::ObjectPtr<JSCValue>::adopt(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
            // A dead watch means the bar is gone, so it is not touched; a non-string result is
            // ignored too.
            if (!pending->watch || !value || !jsc_value_is_string(value.get())) {
                return;
            }
            std::unique_ptr<char, decltype(&g_free)> selection(jsc_value_to_string(value.get()), &g_free);
            const std::string trimmed = trimmingWhitespaceAndNewlines(selection.get());
            // An empty selection leaves the current search as it is.
            if (trimmed.empty()) {
                return;
            }
            FindBar& bar = *pending->bar;
            if (bar.searchField_) {
                bar.searchField_->set_text(trimmed);
            }
            bar.lastFindString_ = trimmed;
            bar.findStep(trimmed, false, false);
        },
        pending.release());
}

void FindBar::updateButtons() {
    // A remembered search keeps Previous and Next enabled with an empty field, because findAgain
    // falls back to it.
    const bool hasText = (searchField_ && !trimmingWhitespaceAndNewlines(searchField_->get_text().raw()).empty()) ||
                         !lastFindString_.empty();
    if (previousButton_) {
        previousButton_->set_sensitive(hasText);
    }
    if (nextButton_) {
        nextButton_->set_sensitive(hasText);
    }
}

void FindBar::close(bool clearSelection) {
    // Switching web views passes false, so no script runs in the page being left.
    if (clearSelection) {
        clearPageSelection();
    }
    if (webView_) {
        // The search ends even when no panel is shown.
        webkit_find_controller_search_finish(webkit_web_view_get_find_controller(webView_));
    }
    if (!container_) {
        return;
    }
    // The managed panel and its children go away once removed, so every pointer to them is cleared
    // first.
    Gtk::Widget* panel = container_;
    resultLabel_ = nullptr;
    searchField_ = nullptr;
    previousButton_ = nullptr;
    nextButton_ = nullptr;
    doneButton_ = nullptr;
    container_ = nullptr;
    matchCount_.reset();
    host_.remove_overlay(*panel);
}

} // namespace wendar
