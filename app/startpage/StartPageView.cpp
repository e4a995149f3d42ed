#include "app/startpage/StartPageView.h"

namespace wendar {

StartPageView::~StartPageView() = default;

// The tiles are drawn by the user interface; without it there is nothing to rebuild.
void StartPageView::rebuildPortRows() {}

void StartPageView::rebuildContent() {}

} // namespace wendar
