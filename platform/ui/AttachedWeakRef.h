#pragma once

// A weak reference that an object carries under a key of its own, for as long as
// it lives: what a window remembers about one of its controls (the one to give
// the focus back to) without keeping that control alive. Main thread only.

#include <glib-object.h>

#include <memory>

namespace wendar::ui {

// The reference the object carries under the key; null when it carries none.
inline GWeakRef* attachedWeakRef(gpointer object, const char* key)
{
    return static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(object), key));
}

// Gives the object an empty reference under the key (replacing any it carried)
// and returns it.
inline GWeakRef* attachWeakRef(gpointer object, const char* key)
{
    auto reference = std::make_unique<GWeakRef>();
    g_weak_ref_init(reference.get(), nullptr);
    g_object_set_data_full(G_OBJECT(object), key, reference.get(), [](gpointer data) {
        std::unique_ptr<GWeakRef> done(static_cast<GWeakRef*>(data));
        g_weak_ref_clear(done.get());
    });
    return reference.release();
}

} // namespace wendar::ui
