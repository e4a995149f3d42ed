#pragma once

#include "platform/dispatch/LifetimeToken.h"

#include <glibmm/main.h>
#include <gtkmm/window.h>

#include <functional>

namespace wendar {

// Runs the owner's callback, as it is set at that moment, after the window has
// closed: on the next idle turn, so that the close is over first, and only
// while the owner (whose lifetime token is given) is still there. The window,
// callback and token are the owner's members.
inline void callAfterWindowCloses(Gtk::Window& window, const dispatch::LifetimeToken& ownerLifetime,
                                  const std::function<void()>& callback) {
    window.signal_close_request().connect(
        [&ownerLifetime, &callback] {
            if (callback) {
                Glib::signal_idle().connect_once([&callback, alive = ownerLifetime.watch()] {
                    if (alive && callback) {
                        callback();
                    }
                });
            }
            return false;
        },
        false);
}

} // namespace wendar
