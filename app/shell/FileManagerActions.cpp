#include "app/shell/FileManagerActions.h"

#include "platform/ui/ObjectPtr.h"

#include <gio/gio.h>
#include <giomm/dbusconnection.h>

#include <tuple>
#include <vector>

namespace wendar {

namespace {
std::shared_ptr<FileManagerActions>& sharedSlot() {
    static std::shared_ptr<FileManagerActions> actions = std::make_shared<FileManagerActions>();
    return actions;
}

std::string fileURI(const std::filesystem::path& path) {
    auto file = ui::ObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}
} // namespace

void FileManagerActions::revealItem(const std::filesystem::path& item) {
    const std::string uri = fileURI(item);
    const std::filesystem::path parent = item.parent_path();
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) {
        openFolder(parent);
        return;
    }
    Glib::RefPtr<Gio::DBus::Connection> bus = Glib::wrap(session); // takes the reference
    using ShowItemsArguments = std::tuple<std::vector<Glib::ustring>, Glib::ustring>;
    const auto arguments = Glib::Variant<ShowItemsArguments>::create(ShowItemsArguments({uri}, ""));
    // Asynchronous so that a slow file manager never holds up the window; the
    // parent folder opens instead when no file manager takes the call.
    bus->call(
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems", arguments,
        [bus, parent](Glib::RefPtr<Gio::AsyncResult>& result) {
            try {
                bus->call_finish(result);
            } catch (const Glib::Error&) {
                FileManagerActions::shared().openFolder(parent);
            }
        },
        "org.freedesktop.FileManager1");
}

void FileManagerActions::openFolder(const std::filesystem::path& folder) {
    g_app_info_launch_default_for_uri(fileURI(folder).c_str(), nullptr, nullptr);
}

FileManagerActions& FileManagerActions::shared() { return *sharedSlot(); }

void FileManagerActions::setShared(std::shared_ptr<FileManagerActions> actions) {
    sharedSlot() = actions ? std::move(actions) : std::make_shared<FileManagerActions>();
}

} // namespace wendar
