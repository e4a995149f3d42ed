#pragma once

#include "app/session/BrowserSessionStartPage.h"

namespace wendar {

// The start page of a tab: app and port tiles, the agent box and the backend
// sections. The session writes its data fields (those of BrowserSessionStartPage)
// and then asks it to rebuild.
//
// Main queue only.
class StartPageView : public BrowserSessionStartPage {
public:
    ~StartPageView() override;

    void rebuildPortRows() override;
    void rebuildContent() override;
};

} // namespace wendar
