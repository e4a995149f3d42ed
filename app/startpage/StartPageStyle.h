#pragma once

namespace wendar {

// The start page's own CSS (tiles, the agent box, the flash of app tiles),
// installed once for the display.
namespace StartPageStyle {
void install();
}

} // namespace wendar
