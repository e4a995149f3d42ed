// The find bar of a tab over a real web page under Xvfb: typing searches as the
// user types, Next and Previous (buttons, Return and Shift+Return) step through
// the matches, a word that is not there says so and beeps, Escape closes the
// bar, and the commands by tag open it with the last search.

#include "app/content/FindBar.h"
#include "platform/ui/ObjectPtr.h"
#include "platform/values/UnicodeText.h"
#include "tests/window/GtkTestSupport.h"

#include <gtest/gtest.h>
#include <webkit/webkit.h>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

// The page holds "alpha" twice and "Alpha" once, so a case-insensitive search counts 3, while
// "gamma" and "delta" count 1 each; "delta" is the third paragraph, which the selection test picks
// by index 2.
constexpr const char* page = "<html><head><title>Find page</title></head><body style=\"font: 24px sans-serif\">"
                             "<p>alpha beta alpha</p><p>gamma Alpha</p><p>delta</p></body></html>";

class FindBarTest : public ::testing::Test {
protected:
    // GTK is set up once for the whole suite, before any fixture builds its widgets.
    static void SetUpTestSuite() { initGtk(); }

    // Members are built before this body runs, so the bar already sits on the overlay; the bar
    // gets the view only after the page has loaded and has a title.
    FindBarTest() {
        desktop = std::make_shared<RecordingDesktop>();
        // With the recording desktop shared, every beep the bar makes is counted in
        // desktop->beeps.
        DesktopActions::setShared(desktop);
        webView = ui::ObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(webkit_web_view_new()));
        gtk_widget_set_hexpand(GTK_WIDGET(webView.get()), TRUE);
        gtk_widget_set_vexpand(GTK_WIDGET(webView.get()), TRUE);
        overlay.set_child(*Glib::wrap(GTK_WIDGET(webView.get())));
        window.set_default_size(900, 500);
        window.set_child(overlay);
        window.present();
        webkit_web_view_load_html(webView.get(), page, "http://localhost/");
        // Loading is asynchronous: the wait polls until loading stops and a title exists, giving
        // up after 30 seconds with a failed expectation.
        EXPECT_TRUE(waitFor([&] { return !webkit_web_view_is_loading(webView.get()) && webkit_web_view_get_title(webView.get()); }, 30s));
        bar.setWebView(webView.get());
    }
    // The bar lets go of the view before the window drops its child, and the shared desktop is
    // cleared so no later test records into this one.
    ~FindBarTest() override {
        bar.setWebView(nullptr);
        window.unset_child();
        DesktopActions::setShared(nullptr);
    }

    // What WebKit selected as the current match.
    std::string selection() {
        // The optional stays empty until the callback runs, which tells an answer of "" apart from
        // no answer yet.
        std::optional<std::string> text;
        webkit_web_view_evaluate_javascript(
            webView.get(), "window.getSelection().toString()", -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto value = ui::ObjectPtr<JSCValue>::adopt(
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr));
                auto* out = static_cast<std::optional<std::string>*>(data);
                // A failed evaluation or a null string gives "", so the wait below still ends.
                char* string = value ? jsc_value_to_string(value.get()) : nullptr;
                *out = string ? string : "";
                g_free(string);
            },
            &text);
        // The wait runs the main loop, which lets the callback fire; after 30 seconds with no
        // answer the method returns "".
        waitFor([&] { return text.has_value(); }, 30s);
        return text.value_or("");
    }

    std::shared_ptr<RecordingDesktop> desktop;
    Gtk::Window window;
    Gtk::Overlay overlay;
    ui::ObjectPtr<WebKitWebView> webView;
    // Declared after overlay, so the overlay exists when the bar is built on it.
    FindBar bar{overlay};
};

TEST_F(FindBarTest, TypingSearchesAndNextPreviousAndEscapeWorkAsTheKeysDo) {
    EXPECT_FALSE(bar.shown());
    bar.performAction(1);
    ASSERT_TRUE(bar.shown());
    EXPECT_EQ(bar.container()->get_parent(), &overlay);
    EXPECT_TRUE(waitFor([&] {
        Gtk::Widget* focus = window.get_focus();
        return focus && (focus == bar.searchField() || focus->is_ancestor(*bar.searchField()));
    })) << "the field takes the keyboard focus";
    EXPECT_FALSE(bar.nextButton()->get_sensitive()) << "nothing to find yet";
    EXPECT_FALSE(bar.previousButton()->get_sensitive());

    // Typing searches, case-insensitively, with the text trimmed.
    bar.searchField()->set_text(" alpha ");
    // The count is optional, so comparing with an optional 3 waits until a count exists and it is
    // exactly 3.
    ASSERT_TRUE(waitFor([&] { return bar.matchCount() == std::optional<unsigned>(3); }, 30s));
    ASSERT_TRUE(waitFor([&] { return bar.resultLabel()->get_text() == "Match found"; }, 30s));
    EXPECT_EQ(bar.lastFindString(), "alpha");
    EXPECT_TRUE(bar.nextButton()->get_sensitive());
    EXPECT_TRUE(bar.previousButton()->get_sensitive());
    // The current match may be the capitalised "Alpha", hence the lowercasing.
    EXPECT_EQ(lowercased(selection()), "alpha");
    saveSnapshot(window, "find-bar-match");

    // Next, Previous, Return and Shift+Return step through the matches without a beep.
    struct Step {
        const char* name;
        std::function<void()> action;
    };
    const std::vector<Step> steps = {
        {"Next button", [&] { click(*bar.nextButton()); }},
        {"Previous button", [&] { click(*bar.previousButton()); }},
        {"Return", [&] { pressKey(*bar.searchField(), GDK_KEY_Return); }},
        {"Shift+Return", [&] { pressKey(*bar.searchField(), GDK_KEY_Return, Gdk::ModifierType::SHIFT_MASK); }},
        {"Ctrl+G command", [&] { bar.performAction(2); }},
        {"Ctrl+Shift+G command", [&] { bar.performAction(3); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Clearing the label first means the wait sees "Match found" set by this step, not left
        // over from the one before.
        bar.resultLabel()->set_text("");
        step.action();
        EXPECT_TRUE(waitFor([&] { return bar.resultLabel()->get_text() == "Match found"; }, 30s));
        EXPECT_EQ(lowercased(selection()), "alpha");
        EXPECT_TRUE(bar.shown());
    }
    // While matches exist, no step beeps.
    EXPECT_EQ(desktop->beeps, 0);

    // A word that is not in the page: no matches, and Next beeps.
    bar.searchField()->set_text("nowhere-in-the-page");
    ASSERT_TRUE(waitFor([&] { return bar.resultLabel()->get_text() == "No matches"; }, 30s));
    EXPECT_EQ(bar.matchCount(), std::optional<unsigned>(0));
    EXPECT_EQ(desktop->beeps, 0) << "typing does not beep";
    click(*bar.nextButton());
    // Next with 0 matches beeps once; the earlier typing left the count at 0.
    EXPECT_TRUE(waitFor([&] { return desktop->beeps == 1; }, 30s));
    saveSnapshot(window, "find-bar-no-matches");

    // Emptying the field forgets the search.
    bar.searchField()->set_text("");
    // Emptying the field takes effect at once, so these checks do not wait.
    EXPECT_EQ(bar.lastFindString(), "");
    EXPECT_EQ(bar.resultLabel()->get_text(), "");
    EXPECT_FALSE(bar.nextButton()->get_sensitive());

    // Escape closes the bar and leaves no selection behind.
    bar.searchField()->set_text("gamma");
    ASSERT_TRUE(waitFor([&] { return bar.matchCount() == std::optional<unsigned>(1); }, 30s));
    pressKey(*bar.searchField(), GDK_KEY_Escape);
    EXPECT_FALSE(bar.shown());
    // With the bar's container gone, the web view is again the overlay's last child.
    EXPECT_EQ(overlay.get_last_child()->gobj(), GTK_WIDGET(webView.get())) << "the panel left the overlay";
    // Each poll runs a fresh script, because selection() waits on its own answer.
    EXPECT_TRUE(waitFor([&] { return selection().empty(); }, 30s));
    saveSnapshot(window, "find-bar-closed");

    // Next opens the bar again with the last search in its field.
    bar.performAction(2);
    ASSERT_TRUE(bar.shown());
    EXPECT_EQ(bar.searchField()->get_text(), "gamma");
    EXPECT_TRUE(waitFor([&] { return lowercased(selection()) == "gamma"; }, 30s));
    click(*bar.doneButton());
    EXPECT_FALSE(bar.shown());
}

TEST_F(FindBarTest, UseSelectionSearchesTheSelectedTextAndAnUnknownCommandBeeps) {
    // The script selects all of the third paragraph, "delta"; no callback is passed, so the wait
    // below confirms it.
    webkit_web_view_evaluate_javascript(webView.get(),
                                        "var r = document.createRange(); var p = document.getElementsByTagName('p')[2];"
                                        "r.selectNodeContents(p); window.getSelection().addRange(r);",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(waitFor([&] { return selection() == "delta"; }, 30s));
    // With "delta" selected, this action fills the field with it and searches, finding its single
    // match.
    bar.performAction(7);
    ASSERT_TRUE(bar.shown());
    EXPECT_TRUE(waitFor([&] { return bar.searchField()->get_text() == "delta"; }, 30s));
    EXPECT_TRUE(waitFor([&] { return bar.matchCount() == std::optional<unsigned>(1); }, 30s));
    EXPECT_EQ(bar.lastFindString(), "delta");

    // The beep is checked without waiting, so this action must beep as soon as it is performed.
    bar.performAction(5);
    EXPECT_EQ(desktop->beeps, 1);

    // Without a web page the commands do nothing and the bar closes.
    bar.setWebView(nullptr);
    EXPECT_FALSE(bar.shown());
    bar.performAction(1);
    EXPECT_FALSE(bar.shown());
}

} // namespace
