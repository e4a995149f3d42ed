// A tiny D-Bus service for FixturesTest: activated by name on a private bus,
// it owns the name given as its first argument and answers
// dev.zorvane.WendarFixtureProbe.Ping with "pong". It leaves when the bus goes.
#include <gio/gio.h>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="dev.zorvane.WendarFixtureProbe">
    <method name="Ping"><arg type="s" direction="out"/></method>
  </interface>
</node>)";

void handleCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Ping") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "pong"));
    }
}

const GDBusInterfaceVTable vtable = {handleCall, nullptr, nullptr, {}};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <bus name>\n", argv[0]);
        return 2;
    }
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    // The session address comes from the environment that dbus-daemon gives
    // activated services, as it will for the real ones.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        std::fprintf(stderr, "probe: no session bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_register_object(connection, "/dev/zorvane/WendarFixtureProbe", node->interfaces[0],
                                      &vtable, nullptr, nullptr, &error);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name_on_connection(
        connection, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
        },
        loop, nullptr);
    std::printf("probe service %d owns %s\n", static_cast<int>(getpid()), argv[1]);
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    return 0;
}
