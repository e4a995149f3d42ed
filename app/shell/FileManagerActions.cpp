#include "app/shell/FileManagerActions.h"

#include "platform/ui/ObjectPtr.h"

#include <gio/gio.h>

namespace wendar {

namespace {
std::shared_ptr<FileManagerActions>& sharedSlot() {
    static std::shared_ptr<FileManagerActions> actions = std::make_shared<FileManagerActions>();
    return actions;
}

std::string fileURI(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string text = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return text;
}
} // namespace

void FileManagerActions::revealItem(const std::filesystem::path& item) {
    // Both the bus connection and the call are asynchronous so that neither a slow
    // bus nor a slow file manager holds up the window; the parent folder opens
    // instead when there is no bus or no file manager takes the call.
    struct Reveal {
        std::string uri;
        std::filesystem::path folder;
    };
    auto reveal = std::make_unique<Reveal>(Reveal{fileURI(item), item.parent_path()});
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
            auto bus = ui::ObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, nullptr));
            if (!bus) {
                FileManagerActions::shared().openFolder(reveal->folder);
                return;
            }
            const char* uris[] = {reveal->uri.c_str(), nullptr};
            auto* folder = std::make_unique<std::filesystem::path>(reveal->folder).release();
            g_dbus_connection_call(
                bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::filesystem::path> folder(static_cast<std::filesystem::path*>(data));
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (reply) {
                        g_variant_unref(reply);
                        return;
                    }
                    g_clear_error(&error);
                    FileManagerActions::shared().openFolder(*folder);
                },
                folder);
        },
        reveal.release());
}

void FileManagerActions::openFolder(const std::filesystem::path& folder) {
    g_app_info_launch_default_for_uri(fileURI(folder).c_str(), nullptr, nullptr);
}

FileManagerActions& FileManagerActions::shared() { return *sharedSlot(); }

void FileManagerActions::setShared(std::shared_ptr<FileManagerActions> actions) {
    sharedSlot() = actions ? std::move(actions) : std::make_shared<FileManagerActions>();
}

} // namespace wendar
