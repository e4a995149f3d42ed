#include "platform/ipc/SessionBus.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/ipc/ValueCoding.h"

#include <memory>
#include <mutex>
#include <string>

namespace wendar::ipc {

namespace {

constexpr GDBusConnectionFlags connectionFlags =
    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// The process's one connection and the address it was made to.
struct SharedConnection {
    std::mutex mutex;
    GDBusConnection* current = nullptr;
    std::string currentAddress;
};

SharedConnection& shared() {
    static SharedConnection* connection = new SharedConnection();
    return *connection;
}

std::string sessionBusAddress() {
    GError* error = nullptr;
    GlibPtr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        throw failure;
    }
    return address.get();
}

// A new reference to the kept connection when it leads to the address and is open.
GlibPtr<GDBusConnection> liveConnection(const std::string& address) {
    SharedConnection& state = shared();
    std::lock_guard lock(state.mutex);
    if (state.current && state.currentAddress == address && !g_dbus_connection_is_closed(state.current)) {
        return GlibPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(state.current)));
    }
    return nullptr;
}

// Keeps the fresh connection, unless another caller made a live one to the same
// address meanwhile: that one is used and the fresh one dropped.
GlibPtr<GDBusConnection> keep(const std::string& address, GlibPtr<GDBusConnection> fresh) {
    SharedConnection& state = shared();
    std::lock_guard lock(state.mutex);
    if (state.current && state.currentAddress == address && !g_dbus_connection_is_closed(state.current)) {
        return GlibPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(state.current)));
    }
    if (state.current) {
        g_object_unref(state.current);
    }
    state.current = G_DBUS_CONNECTION(g_object_ref(fresh.get()));
    state.currentAddress = address;
    return fresh;
}

void connectionMade(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Continuation<GlibPtr<GDBusConnection>>> continuation(
        static_cast<Continuation<GlibPtr<GDBusConnection>>*>(data));
    GError* error = nullptr;
    GlibPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_finish(result, &error));
    if (!connection) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        continuation->resumeThrowing(std::move(failure));
        return;
    }
    continuation->resume(std::move(connection));
}

} // namespace

GlibPtr<GDBusConnection> SessionBus::connection() {
    const std::string address = sessionBusAddress();
    if (GlibPtr<GDBusConnection> live = liveConnection(address)) {
        return live;
    }
    return keep(address, connectionTo(address.c_str()));
}

Task<GlibPtr<GDBusConnection>> SessionBus::connect() {
    const std::string address = sessionBusAddress();
    if (GlibPtr<GDBusConnection> live = liveConnection(address)) {
        co_return live;
    }
    // GIO hands the result to the main context of the thread that started the
    // connect, so it is started on the main queue, whose loop always runs.
    if (!DispatchQueue::main().isCurrent()) {
        co_await resumeOnMain();
    }
    GlibPtr<GDBusConnection> fresh = co_await withContinuation<GlibPtr<GDBusConnection>>(
        [&address](Continuation<GlibPtr<GDBusConnection>> continuation) {
            auto pending = std::make_unique<Continuation<GlibPtr<GDBusConnection>>>(std::move(continuation));
            g_dbus_connection_new_for_address(address.c_str(), connectionFlags, nullptr, nullptr, connectionMade,
                                              pending.release());
        });
    co_return keep(address, std::move(fresh));
}

GlibPtr<GDBusConnection> SessionBus::connectionTo(const char* address) {
    GError* error = nullptr;
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address, connectionFlags, nullptr, nullptr, &error);
    if (!connection) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        throw failure;
    }
    return GlibPtr<GDBusConnection>(connection);
}

} // namespace wendar::ipc
