#include "tests/support/WidgetSnapshot.h"

#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <gtkmm/widget.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace wendar::test {

namespace {

// The picture of what native showed in its last frame, with its size; null when
// nothing has been drawn since it was shown or last changed.
GskRenderNode* lastFrame(GtkWidget* native, double& width, double& height) {
    GdkPaintable* paintable = gtk_widget_paintable_new(native);
    width = gdk_paintable_get_intrinsic_width(paintable);
    height = gdk_paintable_get_intrinsic_height(paintable);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    g_object_unref(paintable);
    return gtk_snapshot_free_to_node(snapshot);
}

} // namespace

std::string saveSnapshot(GtkWidget* native, const std::string& name) {
    const char* build = std::getenv("WENDAR_BUILD_DIR");
    const std::filesystem::path folder = std::filesystem::path(build ? build : ".") / "snapshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();

    // A window that closed by itself meanwhile (a connection that finished
    // first) leaves a note only. Held while the loop runs, so that such a
    // window stays a valid object here.
    g_object_ref(native);
    const auto shown = [&] {
        return gtk_widget_get_mapped(native) && gtk_widget_get_width(native) > 0 && gtk_widget_get_height(native) > 0;
    };
    if (!waitFor(shown, std::chrono::seconds(10))) {
        std::fprintf(stderr, "snapshot %s not saved: the window is not shown\n", name.c_str());
        g_object_unref(native);
        return {};
    }
    // For the picture only: opening and resizing animations run their course.
    idleFor(std::chrono::milliseconds(300));
    if (!shown()) {
        std::fprintf(stderr, "snapshot %s not saved: the window went while it settled\n", name.c_str());
        g_object_unref(native);
        return {};
    }

    // A window changed since its last frame has no picture until the next one,
    // which a busy machine may draw late.
    double width = 0;
    double height = 0;
    GskRenderNode* node = lastFrame(native, width, height);
    if (!node && waitForFrames(native)) {
        node = lastFrame(native, width, height);
    }
    std::string saved;
    GskRenderer* renderer = node ? gtk_native_get_renderer(GTK_NATIVE(native)) : nullptr;
    if (node && renderer) {
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        if (texture && gdk_texture_save_to_png(texture, path.c_str())) {
            saved = path;
        } else {
            ADD_FAILURE() << "snapshot " << path << " was not saved";
        }
        if (texture) {
            g_object_unref(texture);
        }
    } else {
        ADD_FAILURE() << "snapshot " << name << ": nothing drawn (" << width << "x" << height << ")";
    }
    if (node) {
        gsk_render_node_unref(node);
    }
    g_object_unref(native);
    return saved;
}

bool waitForFrames(GtkWidget* widget, int frames) {
    // Shared with the tick callback, which may outlive a wait that gave up.
    auto left = std::make_shared<int>(frames);
    const guint tick = gtk_widget_add_tick_callback(
        widget,
        [](GtkWidget*, GdkFrameClock*, gpointer data) -> gboolean {
            auto& count = *static_cast<std::shared_ptr<int>*>(data);
            return --*count > 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new std::shared_ptr<int>(left), [](gpointer data) { delete static_cast<std::shared_ptr<int>*>(data); });
    gtk_widget_queue_draw(widget);
    const bool drawn = waitFor([&] { return *left <= 0; }, std::chrono::seconds(10));
    if (!drawn) {
        gtk_widget_remove_tick_callback(widget, tick);
    }
    return drawn;
}

std::string saveSnapshot(Gtk::Widget& native, const std::string& name) {
    return saveSnapshot(native.gobj(), name);
}

} // namespace wendar::test
