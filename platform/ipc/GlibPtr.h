#pragma once

// Owning pointers for what GLib and GIO hand out. For the platform layer and
// the services' own folders only.

#include <gio/gio.h>

#include <memory>

namespace wendar::ipc {

struct GlibDeleter {
    void operator()(GVariant* p) const { g_variant_unref(p); }
    void operator()(GVariantType* p) const { g_variant_type_free(p); }
    void operator()(GError* p) const { g_error_free(p); }
    void operator()(GDBusNodeInfo* p) const { g_dbus_node_info_unref(p); }
    void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
    void operator()(char* p) const { g_free(p); }
    void operator()(char** p) const { g_strfreev(p); }
    void operator()(GBytes* p) const { g_bytes_unref(p); }
    void operator()(GDBusConnection* p) const { g_object_unref(p); }
    void operator()(GDBusMethodInvocation* p) const { g_object_unref(p); }
    void operator()(GUnixFDList* p) const { g_object_unref(p); }
    void operator()(GSubprocess* p) const { g_object_unref(p); }
    void operator()(GSubprocessLauncher* p) const { g_object_unref(p); }
};

template <typename T> using GlibPtr = std::unique_ptr<T, GlibDeleter>;

// Adopts a full reference, or a floating one, which it turns into a full one.
inline GlibPtr<GVariant> adoptVariant(GVariant* v) { return GlibPtr<GVariant>(v ? g_variant_take_ref(v) : nullptr); }

} // namespace wendar::ipc
