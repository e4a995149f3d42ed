#pragma once

// A stand-in for the desktop in window tests (header only: it needs the
// window layer, which the fixtures library does not link).

#include "app/window/DesktopActions.h"

#include <string>
#include <vector>

namespace wendar::test {

// Records beeps and opened addresses instead of sounding or starting a browser.
class RecordingDesktop : public DesktopActions {
public:
    void beep(Gtk::Widget*) override { beeps++; }
    void openURL(const std::string& url, Gtk::Window*) override { opened.push_back(url); }
    int beeps = 0;
    std::vector<std::string> opened;
};

} // namespace wendar::test
