/*
 * Saves a widget's current drawing as a PNG in tests/snapshots under WENDAR_BUILD_DIR, or under
 * the working folder when that variable is unset, and returns the file's path. The one-argument
 * form passes a check that always holds. The other runs the main loop until the widget is mapped
 * with a nonzero width, runs it another 300 ms, and then asks the caller whether the state is
 * still shown. Only then does it draw: the widget's paintable goes into a snapshot, which becomes
 * a render node, which the renderer of the widget's native surface turns into a texture that is
 * written out.
 */
#include "tests/servers/WidgetSnapshot.h"

#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace wendar::test {

std::string saveSnapshot(GtkWidget* widget, const std::string& name) {
    return saveSnapshot(widget, name, [] { return true; });
}

std::string saveSnapshot(GtkWidget* widget, const std::string& name, const std::function<bool()>& stillShown) {
    const char* build = std::getenv("WENDAR_BUILD_DIR");
    const std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "tests" / "snapshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();

    // Let layout and drawing settle first.
    DispatchQueue::runMainUntil([&] { return gtk_widget_get_mapped(widget) && gtk_widget_get_width(widget) > 0; },
                                std::chrono::seconds(5));
    // A predicate that never holds makes this a fixed 300 ms run of the main loop.
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(300));
    // When the state has passed, nothing is drawn and the empty string tells the caller no file
    // was written.
    if (!stillShown()) {
        return {};
    }
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    EXPECT_NE(node, nullptr) << name << ": nothing was drawn";
    if (node) {
        // The texture is made by the renderer of the widget's own native surface, so it matches
        // what the window draws.
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, nullptr);
        EXPECT_TRUE(gdk_texture_save_to_png(texture, path.c_str())) << path;
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return path;
}

} // namespace wendar::test
