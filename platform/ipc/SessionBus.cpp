#include "platform/ipc/SessionBus.h"

#include "platform/ipc/ValueCoding.h"

#include <mutex>
#include <string>

namespace wendar::ipc {

GlibPtr<GDBusConnection> SessionBus::connection() {
    static std::mutex mutex;
    static GDBusConnection* current = nullptr;
    static std::string currentAddress;

    GError* error = nullptr;
    GlibPtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        throw failure;
    }

    std::lock_guard lock(mutex);
    if (current && currentAddress == address.get() && !g_dbus_connection_is_closed(current)) {
        return GlibPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(current)));
    }
    GlibPtr<GDBusConnection> fresh = connectionTo(address.get());
    if (current) {
        g_object_unref(current);
    }
    current = G_DBUS_CONNECTION(g_object_ref(fresh.get()));
    currentAddress = address.get();
    return fresh;
}

GlibPtr<GDBusConnection> SessionBus::connectionTo(const char* address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        throw failure;
    }
    return GlibPtr<GDBusConnection>(connection);
}

} // namespace wendar::ipc
