// The snapshot helper against real windows on a display of the program's own.
#include "tests/support/WaitFor.h"
#include "tests/support/WidgetSnapshot.h"
#include "tests/support/XvfbDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace wendar::test {
namespace {

using namespace std::chrono_literals;

class WidgetSnapshotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Left running to the end: GTK ends the process when its display goes.
        static XvfbDisplay* display = new XvfbDisplay();
        (void)display;
        setenv("GDK_BACKEND", "x11", 1);
        gtk_init();
    }

    void TearDown() override {
        if (window_) {
            gtk_window_destroy(window_);
        }
    }

    // A shown window with a label that has drawn its first frames.
    GtkWindow* shownWindow(const char* text) {
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 320, 200);
        label_ = GTK_LABEL(gtk_label_new(text));
        gtk_window_set_child(window_, GTK_WIDGET(label_));
        gtk_window_present(window_);
        EXPECT_TRUE(waitForFrames(GTK_WIDGET(window_)));
        return window_;
    }

    GtkWindow* window_ = nullptr;
    GtkLabel* label_ = nullptr;
};

// Holds the main loop off drawing for a while, as a busy machine does: the
// redraw runs at a lower priority than a source that is always ready.
void holdFramesOff(std::chrono::milliseconds period) {
    auto* until = new std::chrono::steady_clock::time_point(std::chrono::steady_clock::now() + period);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            return std::chrono::steady_clock::now() < *static_cast<std::chrono::steady_clock::time_point*>(data)
                       ? G_SOURCE_CONTINUE
                       : G_SOURCE_REMOVE;
        },
        until, [](gpointer data) { delete static_cast<std::chrono::steady_clock::time_point*>(data); });
}

TEST_F(WidgetSnapshotTest, AWindowChangedSinceItsLastFrameIsPicturedOnceTheNextOneIsDrawn) {
    GtkWindow* window = shownWindow("before");
    // The change takes the last frame's picture away until the next frame.
    gtk_label_set_text(label_, "after");
    holdFramesOff(1500ms);
    const std::string path = saveSnapshot(GTK_WIDGET(window), "snapshot-changed-window");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    EXPECT_GT(std::filesystem::file_size(path), 0u);
}

TEST_F(WidgetSnapshotTest, AWindowThatDrawsNothingFailsWithThatMessageAlone) {
    GtkWindow* window = shownWindow("unseen");
    // Drawn with no opacity, a frame leaves no picture at all.
    gtk_widget_set_opacity(GTK_WIDGET(window), 0);
    ::testing::TestPartResultArray failures;
    std::string path;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        path = saveSnapshot(GTK_WIDGET(window), "snapshot-nothing-drawn");
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_THAT(failures.GetTestPartResult(0).message(),
                ::testing::MatchesRegex("Failed\nsnapshot snapshot-nothing-drawn: nothing drawn \\([0-9]+x[0-9]+\\)"));
    EXPECT_TRUE(path.empty()) << "a caller would go on to open " << path;
}

} // namespace
} // namespace wendar::test
