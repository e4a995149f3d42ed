#pragma once

#include "app/session/BrowserSession.h"
#include "app/startpage/BackendTileView.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>

#include <functional>
#include <optional>
#include <vector>

namespace wendar {

// One section of the start page's backends, for one repository: its heading
// with the refresh button, a tile for each backend (and "New backend" where
// the section may create one), and what it says when the repository could not
// be read or holds none. Made anew with the page's column; its widgets are
// managed, for the column that appends the section. Main thread only.
class StartPageBackendSection {
public:
    // refresh is what the refresh button does (with the section's repository,
    // none for the local one); prepareTile wires each tile to the page as it
    // is made. A backend's tile is disabled until the agent is connected.
    StartPageBackendSection(const BrowserSession::BackendSectionModel& model, bool agentConnected,
                            const std::function<void(const std::optional<URL>&)>& refresh,
                            const std::function<void(BackendTileView&)>& prepareTile);

    Gtk::Box& box() const { return *box_; }
    Gtk::Button& refreshButton() const { return *refreshButton_; }
    const std::vector<BackendTileView*>& tiles() const { return tiles_; }

private:
    Gtk::Box* box_ = nullptr;
    Gtk::Button* refreshButton_ = nullptr;
    std::vector<BackendTileView*> tiles_;
};

} // namespace wendar
