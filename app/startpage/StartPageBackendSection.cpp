/*
 * Builds one repository's section in order: a header whose refresh button calls refresh with the
 * section's repository URL, a tile for each backend plus a "New backend" tile where allowed, a
 * note on a load failure, then the tile grid or an empty message. Each tile goes through
 * prepareTile before tiles_ keeps it.
 */
#include "app/startpage/StartPageBackendSection.h"

#include "app/startpage/StartPageLayout.h"

namespace wendar {

StartPageBackendSection::StartPageBackendSection(const BrowserSession::BackendSectionModel& model, bool agentConnected,
                                                 const std::function<void(const std::optional<URL>&)>& refresh,
                                                 const std::function<void(BackendTileView&)>& prepareTile) {
    box_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    box_->set_size_request(600, -1);
    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto& title = makeStartPageHeading(model.title);
    title.set_hexpand(true);
    header->append(title);
    refreshButton_ = Gtk::make_managed<Gtk::Button>();
    refreshButton_->set_icon_name("view-refresh-symbolic");
    refreshButton_->add_css_class("flat");
    // The widget name, the URL or "local-repo", is what StartPageFocus builds the refresh key
    // from, so it must stay the same across rebuilds.
    refreshButton_->set_name(model.repositoryURL ? model.repositoryURL->absoluteString() : "local-repo");
    refreshButton_->set_tooltip_text("Refresh " + model.title);
    gtk_accessible_update_property(GTK_ACCESSIBLE(refreshButton_->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   ("Refresh " + model.title).c_str(), -1);
    // The URL is captured by copy, so the button refreshes its own repository after the model is
    // gone.
    refreshButton_->signal_clicked().connect([refresh, repository = model.repositoryURL] { refresh(repository); });
    header->append(*refreshButton_);
    box_->append(*header);

    // A kind of nullopt makes the "New backend" tile, which is never disabled.
    auto addTile = [&](BackendTileView::Kind kind, bool disabled) {
        auto* tile = Gtk::make_managed<BackendTileView>(std::move(kind));
        tile->setDisabled(disabled);
        prepareTile(*tile);
        tiles_.push_back(tile);
    };
    for (const auto& status : model.backends) {
        addTile(status, !agentConnected);
    }
    if (model.canCreateNewBackend) {
        addTile(std::nullopt, false);
    }
    if (model.loadFailure) {
        // A repository that could not be read is no empty repository.
        auto& failure =
            makeStartPageLabel("This repository could not be loaded: " + *model.loadFailure, {"caption", "error"});
        failure.set_wrap(true);
        failure.set_xalign(0);
        failure.set_selectable(true);
        box_->append(failure);
    }
    // A load failure with no tiles shows only the failure note, not the empty message.
    if (tiles_.empty()) {
        if (!model.loadFailure) {
            box_->append(makeStartPageLabel(
                model.isLocal ? "No backends defined yet." : "This repository has no backends.", {"dim-label", "caption"}));
        }
    } else {
        box_->append(makeTileGrid(tiles_, 150));
    }
}

} // namespace wendar
