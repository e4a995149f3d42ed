#pragma once

#include "platform/dispatch/LifetimeToken.h"
#include <gtkmm.h>

#include <adwaita.h>

#include <memory>
#include <optional>
#include <string>

namespace wendar {

class AddressBarView;

class AddressBarViewDelegate {
public:
    virtual ~AddressBarViewDelegate() = default;
    // The text as typed, untrimmed.
    virtual void addressBarDidSubmit(const std::string& text) = 0;
};

// The address field in the middle of a browser tab's toolbar. When the user is not
// typing it shows one line: the page's address as the server sees it, in title mode
// the page title with its icon, or a grey placeholder. A click turns it into an
// edit field (the text slides to the left edge and cross-fades into the field, all
// text selected); Return hands the typed text to the delegate; Escape or a loss of
// focus ends editing, and changed text that was not submitted stays as a draft
// (left-aligned) until the next page address. A 3-pixel bar along the bottom edge
// shows the page's load progress.
//
// The view never parses text and does not navigate. Main thread only; delayed work
// holds the view weakly through its own lifetime token.
class AddressBarView : public Gtk::Box {
public:
    enum class DisplayMode { location, title };

    AddressBarView();
    ~AddressBarView() override;

    AddressBarViewDelegate* delegate = nullptr;

    void beginEditing();
    void setLocation(const std::string& displayText, const std::string& editableText);
    void setPlaceholder(const std::string& text);
    void setDisplayMode(DisplayMode mode);
    // An empty title or no icon clears them. icon may be null.
    void setTitle(const std::optional<std::string>& title, const Glib::RefPtr<Gdk::Paintable>& icon);
    // Progress 0...1, or none when the load has finished.
    void setProgress(std::optional<double> progress, bool animated);
    bool hasUserDraft() const;

    // State that tests and the window read.
    bool isEditing() const { return isEditing_; }
    bool isTransitioningToEdit() const { return isTransitioningToEdit_; }
    std::string labelText() const { return displayLabel_.get_text(); }
    bool labelIsLeftAligned() const { return displayAlignment_ == Alignment::left; }
    bool labelShowsPlaceholder() const;
    bool iconIsShown() const { return iconView_.get_visible(); }
    Gtk::Entry& editField() { return editField_; }
    std::optional<double> currentProgressValue() const { return currentProgressValue_; }
    bool progressBarIsShown() const { return progressView_.get_visible(); }
    double progressBarFraction() const { return progressView_.get_fraction(); }
    DisplayMode displayMode() const { return displayMode_; }

private:
    enum class Alignment { centered, left };
    struct DisplayContent {
        enum class Kind { placeholder, userDraft, remote } kind = Kind::placeholder;
        std::string text; // placeholder or draft text
    };

    void refreshDisplay(bool animated);
    void updateAlignment(Alignment target, bool animated);
    std::optional<DisplayContent> currentPlaceholder() const;
    void cancelEditing();
    void endEditingForSubmit();
    void finishEditing();
    void finishTransition();
    void submit();
    void scheduleDeferredRefresh();
    void hideProgress(bool animated);
    void runProgressAnimation(double fraction, std::optional<double> opacity);

    // Delayed work checks this token; it dies with the view.
    dispatch::LifetimeToken lifetime_;

    Gtk::Overlay overlay_;
    Gtk::Stack stack_;
    Gtk::Button labelButton_;
    Gtk::Box labelBox_{Gtk::Orientation::HORIZONTAL, 6};
    Gtk::Image iconView_;
    Gtk::Label displayLabel_;
    Gtk::Entry editField_;
    Gtk::ProgressBar progressView_;

    bool isEditing_ = false;
    bool isTransitioningToEdit_ = false;
    sigc::connection focusLeaveConnection_;
    DisplayContent displayContent_;
    DisplayMode displayMode_ = DisplayMode::location;
    std::optional<std::string> locationDisplayText_;
    std::optional<std::string> titleDisplayText_;
    Glib::RefPtr<Gdk::Paintable> titleDisplayIcon_;
    std::string currentEditingText_;
    std::optional<std::string> userEditedText_;
    std::optional<std::string> placeholderText_;
    Alignment displayAlignment_ = Alignment::centered;
    std::optional<std::string> initialEditSnapshot_;
    std::optional<double> currentProgressValue_;
    sigc::connection hideProgressWorkItem_;
    sigc::connection selectionStep_;

    struct AnimationDeleter {
        void operator()(AdwAnimation* animation) const;
    };
    std::unique_ptr<AdwAnimation, AnimationDeleter> slideAnimation_;
    std::unique_ptr<AdwAnimation, AnimationDeleter> progressAnimation_;
    std::unique_ptr<AdwAnimation, AnimationDeleter> fadeAnimation_;
};

} // namespace wendar
