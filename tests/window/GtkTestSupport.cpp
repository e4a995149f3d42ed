#include "tests/window/GtkTestSupport.h"

#include "app/servers/PopoverTooltipHover.h"
#include "tests/support/XvfbDisplay.h"

#include <adwaita.h>
#include <webkit/webkit.h>
#include <gtkmm/init.h>

#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h> // after GoogleTest: X11 defines None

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
    // An Xvfb screen of the program's own, whatever DISPLAY names: programs that
    // run side by side never take each other's focus or pointer. Left running to
    // the end: GTK ends the process when its display goes.
    static XvfbDisplay* display = new XvfbDisplay();
    (void)display;
    setenv("GDK_BACKEND", "x11", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    gtk_init();
    adw_init();
    Gtk::init_gtkmm_internals();
    forgetTooltipHoverOfClosingPopovers(); // as the application's startup does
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

namespace {

// Whether the trigger, or one of its alternatives, names exactly this key.
bool triggerNames(GtkShortcutTrigger* trigger, guint keyval, Gdk::ModifierType modifiers) {
    if (GTK_IS_ALTERNATIVE_TRIGGER(trigger)) {
        GtkAlternativeTrigger* alternative = GTK_ALTERNATIVE_TRIGGER(trigger);
        return triggerNames(gtk_alternative_trigger_get_first(alternative), keyval, modifiers) ||
               triggerNames(gtk_alternative_trigger_get_second(alternative), keyval, modifiers);
    }
    return GTK_IS_KEYVAL_TRIGGER(trigger) && gtk_keyval_trigger_get_keyval(GTK_KEYVAL_TRIGGER(trigger)) == keyval &&
           gtk_keyval_trigger_get_modifiers(GTK_KEYVAL_TRIGGER(trigger)) == static_cast<GdkModifierType>(modifiers);
}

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
                    if (triggerNames(gtk_shortcut_get_trigger(shortcut), keyval, modifiers)) {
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

void movePointerInto(Gtk::Widget& widget) {
    ASSERT_TRUE(waitForFrames(widget.gobj())) << "the widget is not on screen";
    GtkNative* native = gtk_widget_get_native(widget.gobj());
    const graphene_point_t inWidget = GRAPHENE_POINT_INIT(widget.get_width() / 2.0f, //
                                                          widget.get_height() / 2.0f);
    graphene_point_t middle;
    ASSERT_TRUE(gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(native), &inWidget, &middle));
    double surfaceX = 0, surfaceY = 0; // where the native's content starts in its surface
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    Display* x = gdk_x11_display_get_xdisplay(widget.get_display()->gobj());
    int screenX = 0, screenY = 0;
    Window child = 0;
    XTranslateCoordinates(x, gdk_x11_surface_get_xid(gtk_native_get_surface(native)), DefaultRootWindow(x),
                          int(middle.x + surfaceX), int(middle.y + surfaceY), &screenX, &screenY, &child);
    XTestFakeMotionEvent(x, -1, screenX, screenY, CurrentTime);
    XFlush(x);
}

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
    // The page loaded and drawn: the snapshot is of what the user sees.
    EXPECT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(webView); })) << name << ": still loading";
    waitForFrames(GTK_WIDGET(webView));
    // The callback owns its share of the result: it may come after the wait gave up.
    struct Result {
        GdkTexture* texture = nullptr;
        bool done = false;
        ~Result() {
            if (texture) {
                g_object_unref(texture);
            }
        }
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_get_snapshot(
        webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
            std::unique_ptr<std::shared_ptr<Result>> owned(static_cast<std::shared_ptr<Result>*>(data));
            (*owned)->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), asyncResult, nullptr);
            (*owned)->done = true;
        },
        new std::shared_ptr<Result>(result));
    EXPECT_TRUE(waitFor([&] { return result->done; })) << "web view snapshot " << name << " never came";
    EXPECT_TRUE(result->texture && gdk_texture_save_to_png(result->texture, path.c_str())) << path;
    return path;
}

} // namespace wendar::test
