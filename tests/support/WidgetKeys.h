#pragma once

#include <string>

namespace Gtk {
class Window;
}

namespace wendar::test {

// Presses the keys on the X server of the program's display, as the keyboard
// does, with the window given the input focus first: the event goes through
// the server's keymap and GTK's own key handling, to whatever has the focus
// (an open menu included). Keys as xdotool names them, e.g. "ctrl+shift+backslash".
void typeOnKeyboard(Gtk::Window& window, const std::string& keys);

} // namespace wendar::test
