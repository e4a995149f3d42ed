#include "app/startpage/StartPageAgentBox.h"

#include "app/startpage/StartPageLayout.h"
#include "app/startpage/StartPageModel.h"

namespace wendar {

StartPageAgentBox::StartPageAgentBox(const BrowserSession::KestroAgentState& state, const std::function<void()>& run,
                                     const std::function<void()>& viewFullError) {
    const bool failed = state.stateCase() == BrowserSession::KestroAgentState::Case::error;
    const bool installing = state.stateCase() == BrowserSession::KestroAgentState::Case::installing;
    // The agent on the server is newer than this application: only a newer Wendar
    // can use it, so the box offers nothing that would replace it with this one.
    const bool tooNew = state.stateCase() == BrowserSession::KestroAgentState::Case::tooNew;
    box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
    box_->add_css_class("agent-box");
    box_->set_size_request(400, -1);
    box_->set_halign(Gtk::Align::CENTER);
    auto& title = makeStartPageLabel(failed   ? "Backend agent didn't run"
                                     : tooNew ? "Backend agent is newer than Wendar"
                                              : "Enable backend management?",
                                     {"heading"});
    title.set_xalign(0.5);
    if (failed) {
        title.add_css_class("agent-box-failed");
    }
    box_->append(title);
    auto& detail = makeStartPageLabel(failed   ? StartPageModel::agentErrorSummary(state.message())
                                      : tooNew ? "Update Wendar to manage backends on this server."
                                               : "To manage backends, Wendar needs to run a small agent on the server.",
                                      {"dim-label"});
    detail.set_xalign(0.5);
    detail.set_justify(Gtk::Justification::CENTER);
    detail.set_max_width_chars(50);
    if (failed) {
        detail.set_ellipsize(Pango::EllipsizeMode::END);
    } else {
        detail.set_wrap(true);
    }
    box_->append(detail);
    if (tooNew) {
        return;
    }
    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    buttons->set_halign(Gtk::Align::CENTER);
    if (failed) {
        errorButton_ = Gtk::make_managed<Gtk::Button>("View Full Error");
        errorButton_->signal_clicked().connect(viewFullError);
        buttons->append(*errorButton_);
    }
    mainButton_ = Gtk::make_managed<Gtk::Button>(failed ? "Retry" : installing ? "Building\u2026" : "Run");
    mainButton_->set_sensitive(!installing);
    mainButton_->add_css_class("suggested-action");
    mainButton_->signal_clicked().connect(run);
    buttons->append(*mainButton_);
    box_->append(*buttons);
    if (installing) {
        // "Building…" takes no focus: while the agent is built the box itself
        // keeps the keyboard of the user who pressed "Run" or "Retry", and a
        // screen reader hears what it shows.
        box_->set_focusable(true);
        gtk_accessible_update_property(GTK_ACCESSIBLE(box_->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       (title.get_text() + " " + mainButton_->get_label()).c_str(), -1);
    }
}

} // namespace wendar
