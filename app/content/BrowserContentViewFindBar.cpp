// The find bar: a small floating panel in the top-right corner that searches the
// web page's text. It exists only while shown and only over a web page.

#include "app/content/BrowserContentView.h"
#include "app/window/DesktopActions.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/values/UnicodeText.h"

namespace wendar {

namespace {

// Run by clearPageSelection, with its result ignored.
constexpr const char* clearSelectionScript = "window.getSelection().removeAllRanges();";

void nameForScreenReaders(Gtk::Widget& widget, const char* name) {
    // The trailing -1 ends GTK's variadic property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
}

} // namespace

// Nothing happens without a web view. An absent tag counts as 1, which opens the bar from the
// page's selection. Tags 2, 3 and 7 open the bar without the selection if it is closed, then step
// next, step previous or take the selection. Any other tag only beeps.
void BrowserContentView::performFindPanelAction(std::optional<int> tag) {
    if (!webView_) {
        return;
    }
    switch (tag.value_or(1)) {
    case 1:
        showFindBar(true);
        break;
    case 2:
        if (!findBarShown()) {
            showFindBar(false);
        }
        findNext();
        break;
    case 3:
        if (!findBarShown()) {
            showFindBar(false);
        }
        findPrevious();
        break;
    case 7:
        if (!findBarShown()) {
            showFindBar(false);
        }
        useSelectionForFind();
        break;
    default:
        DesktopActions::shared().beep(this);
        break;
    }
}

// When the bar is already up, it only refocuses the field and, if asked, takes the selection.
// Otherwise it builds the panel, wires its signals and keeps raw pointers to its widgets, which
// closeFindBar nulls again.
void BrowserContentView::showFindBar(bool useSelection) {
    if (!webView_) {
        return;
    }
    if (findBarShown()) {
        findSearchField_->grab_focus();
        if (useSelection) {
            useSelectionForFind();
        }
        return;
    }
    // End and start alignment with 12-pixel margins puts the panel in the top-right corner of the
    // overlay.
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
    // Reopening the bar shows the last search again.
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

    // Shift+Return is taken by the key controller below before the field activates.
    field->signal_activate().connect([this] { findSearchFieldEnter(false); });
    field->signal_changed().connect([this] { findTextChanged(); });
    previous->signal_clicked().connect([this] { findPreviousButtonTapped(); });
    next->signal_clicked().connect([this] { findNextButtonTapped(); });
    done->signal_clicked().connect([this] { closeFindBar(true); });
    auto keys = Gtk::EventControllerKey::create();
    // Escape closes the bar and clears the selection. Returning true stops the key from reaching
    // the field; any other key goes on to the field.
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType state) {
            if (key == GDK_KEY_Escape) {
                closeFindBar(true);
                return true;
            }
            if ((key == GDK_KEY_Return || key == GDK_KEY_KP_Enter) &&
                static_cast<bool>(state & Gdk::ModifierType::SHIFT_MASK)) {
                findSearchFieldEnter(true);
                return true;
            }
            return false;
        },
        false);
    field->add_controller(keys);

    findBarContainer_ = panel;
    findSearchField_ = field;
    findResultLabel_ = result;
    findPreviousButton_ = previous;
    findNextButton_ = next;
    findDoneButton_ = done;
    // The focus is only grabbed once the widget sits in a window (it has a root).
    add_overlay(*panel);
    if (get_root()) {
        field->grab_focus();
    }
    // The buttons take their enabled state from the restored text before any search runs.
    updateFindButtons();
    if (useSelection) {
        useSelectionForFind();
    } else if (!lastFindString_.empty()) {
        // The last search runs again, silently and forwards, so its matches show on reopening.
        findStep(lastFindString_, false, false);
    }
}

// Enter steps forward and Shift+Enter steps back.
void BrowserContentView::findSearchFieldEnter(bool shiftHeld) {
    if (!webView_) {
        return;
    }
    if (shiftHeld) {
        findPrevious();
    } else {
        findNext();
    }
}

void BrowserContentView::findNextButtonTapped() { findNext(); }

void BrowserContentView::findPreviousButtonTapped() { findPrevious(); }

void BrowserContentView::findNext() { findAgain(false); }

void BrowserContentView::findPrevious() { findAgain(true); }

// The field's word, else the last one searched; with neither, only a beep.
void BrowserContentView::findAgain(bool backwards) {
    std::string text = findSearchField_ ? trimmingWhitespaceAndNewlines(findSearchField_->get_text().raw()) : "";
    if (text.empty()) {
        text = lastFindString_;
    }
    if (text.empty()) {
        DesktopActions::shared().beep(this);
        return;
    }
    if (webView_) {
        findStep(text, backwards, true);
    }
}

// Each caller passes beep. The find bar's own edits and selection pass false, so only explicit
// next or previous requests beep on empty text.
void BrowserContentView::findStep(const std::string& text, bool backwards, bool beep) {
    if (!webView_) {
        return;
    }
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) {
        clearFindResult();
        if (beep) {
            DesktopActions::shared().beep(this);
        }
        return;
    }
    // The trimmed text becomes the remembered search even before WebKit answers.
    lastFindString_ = trimmed;
    updateFindButtons();
    findBeepPending_ = beep;
    WebKitFindController* finder = webkit_web_view_get_find_controller(webView_);
    // current is the text WebKit last searched for. If the match count is unset or zero, even the
    // same text goes through a fresh search below instead of a step.
    const char* current = webkit_find_controller_get_search_text(finder);
    // The same text again steps from the current match; a new text starts over.
    if (current && trimmed == current && findMatchCount_.value_or(0) > 0) {
        if (backwards) {
            webkit_find_controller_search_previous(finder);
        } else {
            webkit_find_controller_search_next(finder);
        }
        return;
    }
    // A new search is case-insensitive and wraps around the page; backwards only sets its
    // direction. G_MAXUINT puts no limit on the match count.
    guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    if (backwards) {
        options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    }
    webkit_find_controller_count_matches(finder, trimmed.c_str(), options, G_MAXUINT);
    webkit_find_controller_search(finder, trimmed.c_str(), options, G_MAXUINT);
}

// The result label shows the outcome and a miss beeps only when asked. A miss also clears the page
// selection, so an earlier highlight does not look like a match.
void BrowserContentView::showFindResult(bool matchFound, bool beep) {
    if (findResultLabel_) {
        findResultLabel_->set_text(matchFound ? "Match found" : "No matches");
    }
    if (!matchFound && beep) {
        DesktopActions::shared().beep(this);
    }
    updateFindButtons();
    if (!matchFound) {
        clearPageSelection();
    }
}

// Also ends WebKit's find session and forgets the match count, so the next findStep starts a fresh
// search.
void BrowserContentView::clearFindResult() {
    if (findResultLabel_) {
        findResultLabel_->set_text("");
    }
    findMatchCount_.reset();
    updateFindButtons();
    if (webView_) {
        webkit_find_controller_search_finish(webkit_web_view_get_find_controller(webView_));
    }
    clearPageSelection();
}

void BrowserContentView::clearPageSelection() {
    if (webView_) {
        webkit_web_view_evaluate_javascript(webView_, clearSelectionScript, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }
}

// Every edit searches from the start, forwards and without a beep. Emptying the field also forgets
// lastFindString_, so findAgain then beeps instead of reusing the old word.
void BrowserContentView::findTextChanged() {
    if (!findSearchField_) {
        return;
    }
    const std::string trimmed = trimmingWhitespaceAndNewlines(findSearchField_->get_text().raw());
    if (trimmed.empty()) {
        lastFindString_.clear();
        clearFindResult();
        return;
    }
    lastFindString_ = trimmed;
    if (webView_) {
        findStep(trimmed, false, false);
    }
}

void BrowserContentView::useSelectionForFind() {
    // The page's selection arrives asynchronously. A missing or whitespace-only selection leaves
    // the field and the search untouched.
    evaluateScript("window.getSelection().toString()", [this](std::optional<std::string> selection) {
        if (!selection) {
            return;
        }
        const std::string trimmed = trimmingWhitespaceAndNewlines(*selection);
        if (trimmed.empty()) {
            return;
        }
        if (findSearchField_) {
            findSearchField_->set_text(trimmed);
        }
        lastFindString_ = trimmed;
        findStep(trimmed, false, false);
    });
}

// The buttons are enabled when the field holds non-blank text or a previous search exists. For
// example, a field of "  " with a last search of "foo" keeps them enabled.
void BrowserContentView::updateFindButtons() {
    const bool hasText =
        (findSearchField_ && !trimmingWhitespaceAndNewlines(findSearchField_->get_text().raw()).empty()) ||
        !lastFindString_.empty();
    if (findPreviousButton_) {
        findPreviousButton_->set_sensitive(hasText);
    }
    if (findNextButton_) {
        findNextButton_->set_sensitive(hasText);
    }
}

// WebKit's find session ends even when no bar is shown. The members are nulled before the overlay
// is removed, so none of them is left pointing at the removed panel.
void BrowserContentView::closeFindBar(bool clearSelection) {
    if (clearSelection) {
        clearPageSelection();
    }
    if (webView_) {
        webkit_find_controller_search_finish(webkit_web_view_get_find_controller(webView_));
    }
    if (!findBarContainer_) {
        return;
    }
    Gtk::Widget* panel = findBarContainer_;
    findResultLabel_ = nullptr;
    findSearchField_ = nullptr;
    findPreviousButton_ = nullptr;
    findNextButton_ = nullptr;
    findDoneButton_ = nullptr;
    findBarContainer_ = nullptr;
    findMatchCount_.reset();
    remove_overlay(*panel);
}

} // namespace wendar
