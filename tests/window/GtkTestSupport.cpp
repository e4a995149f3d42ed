#include "tests/window/GtkTestSupport.h"

#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/XvfbDisplay.h"

#include <adwaita.h>
#include <webkit/webkit.h>
#include <gtkmm/init.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace wendar::test {

void initGtk() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        static auto display = std::make_unique<XvfbDisplay>();
    }
    setenv("GDK_BACKEND", "x11", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    gtk_init();
    adw_init();
    Gtk::init_gtkmm_internals();
}

std::string saveSnapshot(Gtk::Widget& window, const std::string& name) {
    const char* build = std::getenv("WENDAR_BUILD_DIR");
    const std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "snapshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();

    // Let running transitions end; the window must have been laid out and drawn once.
    waitFor([] { return false; }, std::chrono::milliseconds(250));
    waitFor([&] { return window.get_width() > 0 && window.get_height() > 0; }, std::chrono::seconds(5));
    GdkPaintable* paintable = gtk_widget_paintable_new(GTK_WIDGET(window.gobj()));
    const double width = gdk_paintable_get_intrinsic_width(paintable);
    const double height = gdk_paintable_get_intrinsic_height(paintable);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        const bool saved = texture && gdk_texture_save_to_png(texture, path.c_str());
        if (texture) {
            g_object_unref(texture);
        }
        if (!saved) {
            std::fprintf(stderr, "snapshot %s was not saved\n", path.c_str());
        }
        gsk_render_node_unref(node);
    }
    else {
        std::fprintf(stderr, "snapshot %s: nothing drawn (%gx%g)\n", path.c_str(), width, height);
    }
    g_object_unref(paintable);
    return path;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return DispatchQueue::runMainUntil(condition, timeout);
}

GtkWidget* findMessageDialog(const std::string& heading) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        g_object_unref(window);
        if (ADW_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(window) &&
            heading == adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(window))) {
            return window;
        }
    }
    return nullptr;
}

void respond(GtkWidget* dialog, const char* response) {
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), response);
    gtk_window_destroy(GTK_WINDOW(dialog));
}

void click(Gtk::Widget& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

namespace {

// Offers the key to the controllers from target up to the root, as GTK does; true when one took it.
bool offerKey(GtkWidget* target, guint keyval, Gdk::ModifierType modifiers) {
    for (GtkWidget* w = target; w; w = gtk_widget_get_parent(w)) {
        GListModel* controllers = gtk_widget_observe_controllers(w);
        for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
            auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
            g_object_unref(controller);
            if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
                GListModel* shortcuts = G_LIST_MODEL(controller);
                for (guint k = 0; k < g_list_model_get_n_items(shortcuts); ++k) {
                    auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, k));
                    g_object_unref(shortcut);
                    GtkShortcutTrigger* trigger = gtk_shortcut_get_trigger(shortcut);
                    guint triggerKey = 0;
                    GdkModifierType triggerModifiers{};
                    if (GTK_IS_KEYVAL_TRIGGER(trigger)) {
                        triggerKey = gtk_keyval_trigger_get_keyval(GTK_KEYVAL_TRIGGER(trigger));
                        triggerModifiers = gtk_keyval_trigger_get_modifiers(GTK_KEYVAL_TRIGGER(trigger));
                    }
                    if (triggerKey == keyval && triggerModifiers == static_cast<GdkModifierType>(modifiers)) {
                        gtk_shortcut_action_activate(gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                                     w, nullptr);
                        g_object_unref(controllers);
                        return true;
                    }
                }
            } else if (GTK_IS_EVENT_CONTROLLER_KEY(controller)) {
                gboolean handled = FALSE;
                g_signal_emit_by_name(controller, "key-pressed", keyval, 0u, static_cast<GdkModifierType>(modifiers),
                                      &handled);
                if (handled) {
                    g_object_unref(controllers);
                    return true;
                }
            }
        }
        g_object_unref(controllers);
    }
    return false;
}

} // namespace

void pressKey(Gtk::Widget& focusWithin, guint keyval, Gdk::ModifierType modifiers) {
    // From the focus first; the window-wide shortcuts of the widget's own tab after that.
    GtkWidget* focus = nullptr;
    if (GtkRoot* root = gtk_widget_get_root(focusWithin.gobj())) {
        focus = gtk_root_get_focus(root);
    }
    if (focus && offerKey(focus, keyval, modifiers)) {
        return;
    }
    offerKey(focusWithin.gobj(), keyval, modifiers);
}

} // namespace wendar::test

namespace wendar::test {

std::string saveWebViewSnapshot(WebKitWebView* webView, const std::string& name) {
    const char* build = std::getenv("WENDAR_BUILD_DIR");
    const std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "snapshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();
    struct Result {
        GdkTexture* texture = nullptr;
        bool done = false;
    } result;
    webkit_web_view_get_snapshot(
        webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
            auto* result = static_cast<Result*>(data);
            result->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), asyncResult, nullptr);
            result->done = true;
        },
        &result);
    waitFor([&] { return result.done; }, std::chrono::seconds(10));
    if (!result.texture || !gdk_texture_save_to_png(result.texture, path.c_str())) {
        std::fprintf(stderr, "web view snapshot %s was not saved\n", path.c_str());
    }
    if (result.texture) {
        g_object_unref(result.texture);
    }
    return path;
}

} // namespace wendar::test
