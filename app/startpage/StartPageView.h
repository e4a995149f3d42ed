#pragma once

#include "app/session/BrowserSessionStartPage.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace wendar {

// The start page of a tab: app and port tiles, the agent box and the backend
// sections. The session writes its data fields (those of BrowserSessionStartPage)
// and then asks it to rebuild.
//
// For now a placeholder: a heading and the loading state; the tiles and
// sections come with the start page itself. Main queue only.
class StartPageView : public Gtk::Box, public BrowserSessionStartPage {
public:
    StartPageView();
    ~StartPageView() override;

    void rebuildPortRows() override;
    void rebuildContent() override;

private:
    Gtk::Label heading_;
    Gtk::Label status_;
};

} // namespace wendar
