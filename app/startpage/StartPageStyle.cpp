/*
 * Installs the start page's stylesheet (tile borders and backgrounds, the warning and idle looks
 * of backend tiles, the agent box, section titles and the flash animation of port tiles) on the
 * default display at application priority. install can be called any number of times: a static
 * flag lets the provider be added only once, and a call made before a display exists returns
 * without setting the flag, so a later call can still install.
 */
#include "app/startpage/StartPageStyle.h"

#include <gdkmm/display.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace wendar {

namespace {

// The two keyframe sets are identical under different names: moving a tile from flash-a to
// flash-b, or back, changes the animation name, and a new name makes CSS start the animation over.
const char* const css = R"CSS(
.port-tile, .backend-tile {
  border-radius: 12px;
  border: 1px solid alpha(currentColor, 0.15);
  background-color: @view_bg_color;
  padding: 0;
}
.backend-tile.update-available { border: 2px solid @warning_color; }
/* Only the tile's own content: its menu popover is a child of the tile too. */
.backend-tile.update-available > box > .backend-tile-subtitle,
.backend-tile.update-available > box > image { color: @warning_color; }
.backend-tile.idle > box > label, .backend-tile.idle > box > image { color: alpha(currentColor, 0.55); }
.agent-box {
  border-radius: 8px;
  border: 1px solid alpha(currentColor, 0.15);
  background-color: @view_bg_color;
  padding: 16px 20px;
}
.agent-box:focus:focus-visible { outline: 2px solid alpha(@accent_color, 0.5); outline-offset: -2px; }
.agent-box-failed { color: @error_color; }
.section-title { font-weight: 600; font-size: 14px; opacity: 0.7; }
@keyframes flashOpacityA { 0% { background-color: @view_bg_color; }
  35% { background-color: mix(@view_bg_color, @accent_bg_color, 0.5); } 100% { background-color: @view_bg_color; } }
@keyframes flashOpacityB { 0% { background-color: @view_bg_color; }
  35% { background-color: mix(@view_bg_color, @accent_bg_color, 0.5); } 100% { background-color: @view_bg_color; } }
.port-tile.flash-a { animation: flashOpacityA 600ms ease-in-out 1; }
.port-tile.flash-b { animation: flashOpacityB 600ms ease-in-out 1; }
)CSS";

} // namespace

void StartPageStyle::install() {
    static bool installed = false;
    // The flag is set only once a display exists, so an early call without one does not block the
    // real install.
    if (installed || !Gdk::Display::get_default()) {
        return;
    }
    installed = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(css);
    // Application priority ranks above theme and settings styles and below user styles, so these
    // rules beat the theme's defaults for the same selectors.
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

} // namespace wendar
