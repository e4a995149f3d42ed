/*
 * Asks the desktop's file manager to show an item or open a folder without blocking the main loop.
 * revealItem gets the session bus asynchronously and calls FileManager1.ShowItems with the item's
 * file URI. If the bus cannot be reached or the call fails, it falls back to openFolder on the
 * parent, going through shared(), so a replaced shared instance also gets the fallback. openFolder
 * launches the default handler for the folder's URI and tells done whether the launch succeeded.
 * The shared instance is a function-local static, created on first use.
 */
#include "app/shell/FileManagerActions.h"

#include "platform/ui/ObjectPtr.h"

#include <gio/gio.h>
#include <giomm/dbusconnection.h>

#include <memory>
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
    // g_file_get_uri can return null; the URI is then an empty string.
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}
} // namespace

void FileManagerActions::revealItem(const std::filesystem::path& item, Done done) {
    // Both the bus connection and the call are asynchronous so that neither a slow
    // bus nor a slow file manager holds up the window; the parent folder opens
    // instead when there is no bus or no file manager takes the call.
    const std::string uri = fileURI(item);
    const std::filesystem::path parent = item.parent_path();
    Gio::DBus::Connection::get(Gio::DBus::BusType::SESSION, [uri, parent, done](Glib::RefPtr<Gio::AsyncResult>& gotten) {
        Glib::RefPtr<Gio::DBus::Connection> bus;
        try {
            bus = Gio::DBus::Connection::get_finish(gotten);
        } catch (const Glib::Error&) {
        }
        // A failed get_finish leaves bus empty, and that takes the same fallback as having no bus
        // at all.
        if (!bus) {
            FileManagerActions::shared().openFolder(parent, done);
            return;
        }
        using ShowItemsArguments = std::tuple<std::vector<Glib::ustring>, Glib::ustring>;
        // ShowItems takes an array of URIs and a startup id; the id is left empty here.
        const auto arguments = Glib::Variant<ShowItemsArguments>::create(ShowItemsArguments({uri}, ""));
        bus->call(
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems", arguments,
            [bus, parent, done](Glib::RefPtr<Gio::AsyncResult>& result) {
                try {
                    bus->call_finish(result);
                } catch (const Glib::Error&) {
                    FileManagerActions::shared().openFolder(parent, done);
                    return;
                }
                // done may be empty, so it is checked before it is called.
                if (done) {
                    done(true);
                }
            },
            "org.freedesktop.FileManager1");
    });
}

void FileManagerActions::openFolder(const std::filesystem::path& folder, Done done) {
    // Asynchronous: starting a file manager must not hold up the window.
    auto pending = std::make_unique<Done>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        fileURI(folder).c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> owned(static_cast<Done*>(data));
            // The null error pointer drops the error's details; done hears only whether the launch
            // succeeded.
            const bool launched = g_app_info_launch_default_for_uri_finish(result, nullptr);
            if (*owned) {
                (*owned)(launched);
            }
        },
        pending.release());
}

FileManagerActions& FileManagerActions::shared() { return *sharedSlot(); }

void FileManagerActions::setShared(std::shared_ptr<FileManagerActions> actions) {
    // A null argument installs a fresh default instance, so shared() never dereferences null.
    sharedSlot() = actions ? std::move(actions) : std::make_shared<FileManagerActions>();
}

} // namespace wendar
