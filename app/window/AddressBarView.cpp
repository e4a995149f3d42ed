/*
 * A rounded address field shows a label button that, once clicked, cross-fades into an entry, with
 * a thin load-progress bar laid over its bottom edge. displayContent_ says what the label holds
 * (the placeholder, the page's title or location, or an unsubmitted draft), and refreshDisplay
 * renders it, sliding the text between centred and left. An edit runs beginEditing, a timer to
 * finishTransition, then finishEditing on Escape or focus loss, or submit on Enter, which hands
 * the text to the delegate. setProgress and hideProgress drive the bar through timers and
 * animations, and each deferred callback checks a watch of lifetime_.
 */
#include "app/window/AddressBarView.h"

#include "app/servers/AccessibleName.h"

#include "platform/ui/ConnectForObjectLifetime.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/values/UnicodeText.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace wendar {

namespace {

// An edit begun from centred text waits 120 + 80 = 200 ms before finishTransition, one begun from
// left-aligned text 80 ms; a finished load hides after 150 ms, a value reaching 1 after 200 ms.
constexpr unsigned slideDurationMs = 120;
constexpr unsigned fadeDurationMs = 80;
constexpr unsigned progressAnimationDurationMs = 200;
constexpr unsigned finishedHideDelayMs = 150;
constexpr unsigned fullHideDelayMs = 200;

// Runs fn when the animation ends (also when it is skipped or reset); fn lives as long as the connection.
void whenDone(AdwAnimation* animation, std::function<void()> fn) {
    ui::connectForObjectLifetime<void(AdwAnimation*)>(animation, "done", [fn = std::move(fn)](AdwAnimation*) { fn(); });
}

// The timed animation takes the property target and is returned unplayed; callers store it and
// call adw_animation_play themselves.
AdwAnimation* propertyAnimation(Gtk::Widget& widget, const char* property, double from, double to,
                                unsigned durationMs) {
    AdwAnimationTarget* target = adw_property_animation_target_new(G_OBJECT(widget.gobj()), property);
    AdwAnimation* animation = adw_timed_animation_new(widget.gobj(), from, to, durationMs, target);
    adw_timed_animation_set_easing(ADW_TIMED_ANIMATION(animation), ADW_EASE_IN_OUT_CUBIC);
    return animation;
}

// Adds the stylesheet to the default display once per process; every later bar reuses it through
// its style classes.
void ensureStyle() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(R"(
        .address-bar { background-color: alpha(currentColor, 0.08); border-radius: 8px; min-height: 34px; }
        .address-bar > overlay > stack > button { min-height: 30px; padding: 0 8px; border-radius: 8px; }
        .address-bar > overlay > stack > entry { min-height: 30px; background: none; box-shadow: none;
                                                 outline: none; border: none; padding: 0 8px; }
        progressbar.address-progress { min-height: 3px; padding: 0; }
        progressbar.address-progress > trough { min-height: 3px; background: none; border: none; }
        progressbar.address-progress > trough > progress { min-height: 3px; border-radius: 1.5px;
                                                           background-color: @accent_bg_color; }
    )");
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

} // namespace

// Stops the animation before releasing it, so one replaced or destroyed mid-run no longer writes
// its property.
void AddressBarView::AnimationDeleter::operator()(AdwAnimation* animation) const {
    adw_animation_reset(animation);
    ui::ObjectPtr<AdwAnimation>::adopt(animation).reset();
}

AddressBarView::AddressBarView() : Gtk::Box(Gtk::Orientation::HORIZONTAL) {
    ensureStyle();
    add_css_class("address-bar");
    set_hexpand(true);
    set_valign(Gtk::Align::CENTER);

    displayLabel_.set_single_line_mode(true);
    displayLabel_.set_ellipsize(Pango::EllipsizeMode::END);
    displayLabel_.set_hexpand(true);
    displayLabel_.set_xalign(0.5);
    iconView_.set_pixel_size(16);
    iconView_.set_visible(false);
    labelBox_.append(iconView_);
    labelBox_.append(displayLabel_);
    labelBox_.set_hexpand(true);
    labelButton_.set_child(labelBox_);
    labelButton_.add_css_class("flat");
    labelButton_.set_tooltip_text("Enter port or URL from the server's perspective");
    setAccessibleName(labelButton_, "Address");
    setAccessibleName(overlay_, "Address Bar");
    labelButton_.signal_clicked().connect([this] { beginEditing(); });

    editField_.set_hexpand(true);
    setAccessibleName(editField_, "Address");
    editField_.signal_activate().connect([this] { submit(); });
    auto keys = Gtk::EventControllerKey::create();
    // Capture phase lets Escape reach this controller before the entry; returning true stops it
    // there, and finishEditing then keeps changed text as a draft.
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key == GDK_KEY_Escape && isEditing_) {
                finishEditing();
                return true;
            }
            return false;
        },
        false);
    editField_.add_controller(keys);
    auto focus = Gtk::EventControllerFocus::create();
    // A closing window may take the focus from the field after the bar has gone.
    focusLeaveConnection_ = focus->signal_leave().connect([this] { cancelEditing(); });
    editField_.add_controller(focus);

    stack_.set_transition_type(Gtk::StackTransitionType::CROSSFADE);
    stack_.set_transition_duration(fadeDurationMs);
    stack_.add(labelButton_, "label");
    stack_.add(editField_, "edit");
    stack_.set_visible_child("label");
    stack_.set_hexpand(true);
    setAccessibleName(stack_.get_page(labelButton_), "Address Display");
    setAccessibleName(stack_.get_page(editField_), "Address Editing");

    progressView_.add_css_class("address-progress");
    progressView_.set_valign(Gtk::Align::END);
    progressView_.set_can_target(false);
    progressView_.set_visible(false);
    setAccessibleName(progressView_, "Page load progress");

    overlay_.set_child(stack_);
    overlay_.add_overlay(progressView_);
    overlay_.set_hexpand(true);
    append(overlay_);
    refreshDisplay(false);
}

// The focus-leave handler is cut first, since focus can leave the field while the bar is torn
// down; renewing lifetime_ makes the watches held by queued idle, timeout and animation callbacks
// report the bar gone, and both pending timers are removed.
AddressBarView::~AddressBarView() {
    focusLeaveConnection_.disconnect();
    lifetime_.renew();
    hideProgressWorkItem_.disconnect();
    selectionStep_.disconnect();
}

bool AddressBarView::labelShowsPlaceholder() const {
    return displayContent_.kind == DisplayContent::Kind::placeholder;
}

bool AddressBarView::hasUserDraft() const {
    return (displayContent_.kind == DisplayContent::Kind::userDraft && !displayContent_.text.empty()) ||
           (userEditedText_ && !userEditedText_->empty());
}

// The redraw waits for the next idle and is skipped if the bar is gone or being edited, so a
// location or placeholder pushed while the user types leaves the field alone.
void AddressBarView::scheduleDeferredRefresh() {
    auto alive = lifetime_.watch();
    Glib::signal_idle().connect_once([this, alive] {
        if (alive && !isEditing_) {
            refreshDisplay(false);
        }
    });
}

// A new location discards any draft and placeholder; the remote kind carries no text, as
// refreshDisplay reads the title and location fields, and editableText is what the next edit
// starts with.
void AddressBarView::setLocation(const std::string& displayText, const std::string& editableText) {
    locationDisplayText_ = displayText;
    currentEditingText_ = editableText;
    userEditedText_.reset();
    placeholderText_.reset();
    editField_.set_placeholder_text("");
    displayContent_ = {DisplayContent::Kind::remote, {}};
    scheduleDeferredRefresh();
}

// The placeholder shows dimmed on the label and as the entry's hint.
void AddressBarView::setPlaceholder(const std::string& text) {
    placeholderText_ = text;
    locationDisplayText_.reset();
    currentEditingText_.clear();
    userEditedText_.reset();
    editField_.set_placeholder_text(text);
    displayContent_ = {DisplayContent::Kind::placeholder, text};
    scheduleDeferredRefresh();
}

// Setting location mode again returns at once; a change, or title mode set again, redraws only
// while the page is shown and no edit runs.
void AddressBarView::setDisplayMode(DisplayMode mode) {
    if (mode != displayMode_) {
        displayMode_ = mode;
    } else if (mode == DisplayMode::location) {
        return;
    }
    if (!isEditing_ && displayContent_.kind == DisplayContent::Kind::remote) {
        refreshDisplay(false);
    }
}

void AddressBarView::setTitle(const std::optional<std::string>& title, const Glib::RefPtr<Gdk::Paintable>& icon) {
    titleDisplayText_ = title;
    titleDisplayIcon_ = icon;
    if (!isEditing_ && displayContent_.kind == DisplayContent::Kind::remote) {
        refreshDisplay(false);
    }
}

// What the label falls back to when an edit ends: the page if its title or location is non-empty,
// else the placeholder if set, else nothing. An empty title and location with a placeholder set
// give the placeholder.
std::optional<AddressBarView::DisplayContent> AddressBarView::currentPlaceholder() const {
    if ((titleDisplayText_ && !titleDisplayText_->empty()) ||
        (locationDisplayText_ && !locationDisplayText_->empty())) {
        return DisplayContent{DisplayContent::Kind::remote, {}};
    }
    if (placeholderText_) {
        return DisplayContent{DisplayContent::Kind::placeholder, *placeholderText_};
    }
    return std::nullopt;
}

// Placeholders are dimmed and centred, drafts left-aligned, the page centred; the page shows its
// title and icon only in title mode with a non-empty title, otherwise its location or empty text.
void AddressBarView::refreshDisplay(bool animated) {
    Glib::RefPtr<Gdk::Paintable> icon;
    Alignment alignment = Alignment::centered;
    switch (displayContent_.kind) {
    case DisplayContent::Kind::placeholder:
        displayLabel_.set_text(displayContent_.text);
        displayLabel_.add_css_class("dim-label");
        break;
    case DisplayContent::Kind::userDraft:
        displayLabel_.set_text(displayContent_.text);
        displayLabel_.remove_css_class("dim-label");
        alignment = Alignment::left;
        break;
    case DisplayContent::Kind::remote: {
        const bool showsTitle =
            displayMode_ == DisplayMode::title && titleDisplayText_ && !titleDisplayText_->empty();
        displayLabel_.set_text(showsTitle ? *titleDisplayText_ : locationDisplayText_.value_or(""));
        displayLabel_.remove_css_class("dim-label");
        if (showsTitle) {
            icon = titleDisplayIcon_;
        }
        break;
    }
    }
    // The button is named for what it shows: after a page opens, that page.
    const std::string shown = displayContent_.kind == DisplayContent::Kind::placeholder ? "" : displayLabel_.get_text();
    setAccessibleName(labelButton_, shown.empty() ? std::string("Address") : "Address: " + shown);
    iconView_.set(icon);
    iconView_.set_visible(bool(icon));
    // The page's icon beside its title only decorates (showing a widget puts it
    // back in the tree), and an empty label would be read by its type name.
    hideFromScreenReaders(iconView_);
    gtk_accessible_update_state(GTK_ACCESSIBLE(displayLabel_.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN,
                                displayLabel_.get_text().empty(), -1);
    // With an icon the pair is centred as a whole; alone the label slides by its alignment.
    displayLabel_.set_hexpand(!icon);
    labelBox_.set_halign(icon ? Gtk::Align::CENTER : Gtk::Align::FILL);
    updateAlignment(alignment, animated);
}

// Left is xalign 0, centred 0.5; with the icon shown the label does not expand, so the whole box
// moves instead. Only a change on a mapped bar slides; otherwise any running slide stops and the
// value is set at once.
void AddressBarView::updateAlignment(Alignment target, bool animated) {
    const Alignment old = displayAlignment_;
    displayAlignment_ = target;
    const float targetX = target == Alignment::left ? 0.0f : 0.5f;
    if (iconView_.get_visible()) {
        labelBox_.set_halign(target == Alignment::left ? Gtk::Align::START : Gtk::Align::CENTER);
    }
    if (animated && old != target && get_mapped()) {
        slideAnimation_.reset(propertyAnimation(displayLabel_, "xalign", displayLabel_.get_xalign(), targetX,
                                                slideDurationMs));
        adw_animation_play(slideAnimation_.get());
        return;
    }
    slideAnimation_.reset();
    displayLabel_.set_xalign(targetX);
}

void AddressBarView::beginEditing() {
    if (isEditing_) {
        return;
    }
    const bool wasLeft = displayAlignment_ == Alignment::left;
    isTransitioningToEdit_ = true;
    isEditing_ = true;

    // The field starts with the kept edited text, else the draft, else the page's editable text; a
    // placeholder gives an empty field. The snapshot lets finishEditing recognise unchanged text.
    std::string text;
    if (userEditedText_ && !userEditedText_->empty()) {
        text = *userEditedText_;
    } else if (displayContent_.kind == DisplayContent::Kind::userDraft) {
        text = displayContent_.text;
    } else if (displayContent_.kind == DisplayContent::Kind::remote) {
        text = currentEditingText_;
    }
    editField_.set_text(text);
    initialEditSnapshot_ = text;
    // The label slides to the left while the stack cross-fades it into the
    // field; the field has the keyboard at once, so that keys typed right away
    // land in it (and replace the selected text).
    updateAlignment(Alignment::left, !wasLeft);
    const unsigned transitionMs = wasLeft ? fadeDurationMs : slideDurationMs + fadeDurationMs;
    stack_.set_transition_duration(transitionMs);
    stack_.set_visible_child("edit");
    // A tab that is not on screen does not take the window's keyboard.
    if (get_mapped()) {
        editField_.grab_focus();
    }
    editField_.select_region(0, -1);

    auto alive = lifetime_.watch();
    selectionStep_.disconnect();
    // A timer from an earlier edit is removed first; one firing after the bar is gone does
    // nothing.
    selectionStep_ = Glib::signal_timeout().connect(
        [this, alive] {
            if (alive) {
                finishTransition();
            }
            return false;
        },
        transitionMs);
}

// cancelEditing ignores focus loss during the transition, so it is checked once here: focus on or
// inside the field, no focus, or no window keeps the edit; focus elsewhere cancels it.
void AddressBarView::finishTransition() {
    if (!isTransitioningToEdit_) {
        return;
    }
    isTransitioningToEdit_ = false;
    // Focus that left while the field faded in ends the edit now.
    if (auto* root = get_root()) {
        Gtk::Widget* focus = root->get_focus();
        if (!isEditing_ || (focus && (focus == &editField_ || focus->is_ancestor(editField_)))) {
            return;
        }
        if (focus) {
            cancelEditing();
        }
    }
}

void AddressBarView::cancelEditing() {
    if (isTransitioningToEdit_) {
        return;
    }
    if (isEditing_) {
        finishEditing();
    }
}

// A page whose editable text is 3000, opened and left unchanged with Escape, gives typed equal to
// the snapshot, no draft and a page fallback, so the label returns to the page. Blank text also
// falls back, or to an empty placeholder; changed text becomes the draft.
void AddressBarView::finishEditing() {
    isEditing_ = false;
    isTransitioningToEdit_ = false;
    selectionStep_.disconnect();
    stack_.set_transition_duration(fadeDurationMs);
    stack_.set_visible_child("label");

    const std::string typed = editField_.get_text();
    const bool blank = trimmingWhitespaceAndNewlines(typed).empty();
    const std::optional<DisplayContent> fallback = currentPlaceholder();
    const bool wasDraft = displayContent_.kind == DisplayContent::Kind::userDraft;
    const DisplayContent draft{DisplayContent::Kind::userDraft, typed};

    if (blank) {
        userEditedText_.reset();
        displayContent_ = fallback.value_or(DisplayContent{DisplayContent::Kind::placeholder, ""});
    } else if ((initialEditSnapshot_ && typed == *initialEditSnapshot_) || typed == currentEditingText_) {
        // Unchanged text: a draft stays a draft, the page text goes back to the page.
        if (wasDraft || !fallback) {
            userEditedText_ = typed;
            displayContent_ = draft;
        } else {
            userEditedText_.reset();
            displayContent_ = *fallback;
        }
    } else {
        userEditedText_ = typed;
        displayContent_ = draft;
    }
    initialEditSnapshot_.reset();
    refreshDisplay(displayContent_.kind != DisplayContent::Kind::userDraft && displayAlignment_ == Alignment::left);
}

// Leaves the stack as finishEditing does but keeps displayContent_, so the submitted text never
// becomes a draft on the label.
void AddressBarView::endEditingForSubmit() {
    isEditing_ = false;
    isTransitioningToEdit_ = false;
    selectionStep_.disconnect();
    stack_.set_transition_duration(fadeDurationMs);
    stack_.set_visible_child("label");
    initialEditSnapshot_.reset();
    refreshDisplay(displayAlignment_ == Alignment::left && displayContent_.kind != DisplayContent::Kind::userDraft);
}

// The text is read before the stack swaps back and is passed on untrimmed; the kept edit is
// cleared so it does not return in the next edit.
void AddressBarView::submit() {
    if (!isEditing_) {
        return;
    }
    const std::string text = editField_.get_text();
    endEditingForSubmit();
    userEditedText_.reset();
    if (delegate) {
        delegate->addressBarDidSubmit(text);
    }
}

// The fraction slides from its current value over 200 ms, replacing any running progress
// animation; a given opacity is set at once.
void AddressBarView::runProgressAnimation(double fraction, std::optional<double> opacity) {
    progressAnimation_.reset(propertyAnimation(progressView_, "fraction", progressView_.get_fraction(), fraction,
                                               progressAnimationDurationMs));
    adw_animation_play(progressAnimation_.get());
    if (opacity) {
        progressView_.set_opacity(*opacity);
    }
}

// Each call first removes a pending hide. No value means the load ended: a hidden bar only forgets
// its value, while a shown one runs to full (animated when more than 0.005 short) and hides after
// 150 ms, with animated choosing only whether that hide fades.
void AddressBarView::setProgress(std::optional<double> progress, bool animated) {
    hideProgressWorkItem_.disconnect();
    auto alive = lifetime_.watch();
    auto scheduleHide = [this, alive](unsigned delayMs, bool animatedHide) {
        hideProgressWorkItem_ = Glib::signal_timeout().connect(
            [this, alive, animatedHide] {
                if (alive) {
                    hideProgress(animatedHide);
                }
                return false;
            },
            delayMs);
    };

    if (!progress) {
        if (!progressView_.get_visible()) {
            currentProgressValue_.reset();
            return;
        }
        currentProgressValue_ = 1.0;
        if (std::abs(progressView_.get_fraction() - 1.0) > 0.005) {
            runProgressAnimation(1.0, std::nullopt);
        } else {
            progressView_.set_fraction(1.0);
        }
        scheduleHide(finishedHideDelayMs, animated);
        return;
    }

    // NaN becomes 0 and the rest is clamped: 1.3 gives 1.0, which also schedules a hide after 200
    // ms. A running fade is cancelled, and a hidden bar appears at the value without animation.
    const double value = std::isnan(*progress) ? 0.0 : std::clamp(*progress, 0.0, 1.0);
    currentProgressValue_ = value;
    fadeAnimation_.reset();
    if (!progressView_.get_visible()) {
        progressAnimation_.reset();
        progressView_.set_fraction(value);
        progressView_.set_opacity(1.0);
        progressView_.set_visible(true);
    } else if (animated) {
        runProgressAnimation(value, 1.0);
    } else {
        progressAnimation_.reset();
        progressView_.set_fraction(value);
        progressView_.set_opacity(1.0);
    }
    if (value >= 0.999) {
        scheduleHide(fullHideDelayMs, animated);
    }
}

// A hidden bar only clears its value and timer, and an unanimated or unmapped one resets at once;
// otherwise the opacity fades to 0 over 200 ms and the reset follows on the next idle.
void AddressBarView::hideProgress(bool animated) {
    auto reset = [this] {
        progressAnimation_.reset();
        progressView_.set_visible(false);
        progressView_.set_opacity(1.0);
        progressView_.set_fraction(0.0);
        currentProgressValue_.reset();
        hideProgressWorkItem_.disconnect();
    };
    if (!progressView_.get_visible()) {
        currentProgressValue_.reset();
        hideProgressWorkItem_.disconnect();
        return;
    }
    if (!animated || !get_mapped()) {
        reset();
        return;
    }
    fadeAnimation_.reset(propertyAnimation(progressView_, "opacity", progressView_.get_opacity(), 0.0,
                                           progressAnimationDurationMs));
    auto alive = lifetime_.watch();
    whenDone(fadeAnimation_.get(), [alive, reset, this] {
        // Only a fade that ran to its end hides the bar; a new progress value resets it.
        if (alive && progressView_.get_opacity() <= 0.001) {
            Glib::signal_idle().connect_once([alive, reset] {
                if (alive) {
                    reset();
                }
            });
        }
    });
    adw_animation_play(fadeAnimation_.get());
}

} // namespace wendar
