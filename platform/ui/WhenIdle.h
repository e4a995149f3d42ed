#pragma once

// Work about an object for the next time the main loop turns idle, when the
// object may go before then (a window the user closes, a menu bar rebuilt): the
// work runs with the object while it is still there, and not at all once it has
// gone. The object is held weakly meanwhile, so waiting keeps nothing alive.
// Main thread only.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace wendar::ui {

template <typename Object, typename Work>
void whenIdle(Object* object, Work work)
{
    struct Pending {
        GWeakRef object;
        Work work;
    };
    auto pending = std::make_unique<Pending>(Pending{{}, std::move(work)});
    g_weak_ref_init(&pending->object, object);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) {
            auto* waiting = static_cast<Pending*>(data);
            if (gpointer held = g_weak_ref_get(&waiting->object)) {
                waiting->work(static_cast<Object*>(held));
                g_object_unref(held);
            }
            return G_SOURCE_REMOVE;
        },
        pending.release(),
        [](gpointer data) {
            std::unique_ptr<Pending> done(static_cast<Pending*>(data));
            g_weak_ref_clear(&done->object);
        });
}

} // namespace wendar::ui
