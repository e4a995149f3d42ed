// A browser tab's page under Xvfb against a scripted SSH client process: the
// address bar, the navigation road, Share, the alerts and the keyboard.

#include "tests/session/ScriptedKestroSSH.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/window/GtkTestSupport.h"

#include "tests/support/TemporaryDirectory.h"

#include "app/shell/RevealInFileManager.h"
#include "app/startpage/StartPageView.h"
#include "app/window/AddressBarView.h"
#include "app/window/BrowserTabPageView.h"
#include "app/window/DesktopActions.h"
#include "app/window/SharePopoverView.h"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;
using M = KestroSSHServerMessage;
using C = KestroSSHClientMessage;
using Endpoint = BrowserSession::RemoteEndpoint;

namespace {

// A content area that records what it is asked to load.
class RecordingContent : public BrowserTabContent {
public:
    RecordingContent() { label.set_expand(true); }
    Gtk::Widget& widget() override { return label; }
    // Behaves like a browser's load: it records the absolute string and drops any forward entries
    // past the current position. It then appends the URL as current and fires both callbacks so
    // the page refreshes its bar and buttons. For example, history [about:blank, A, B] at position
    // 1, loading C, gives [about:blank, A, C] at position 2.
    void load(const URL& url) override {
        loads.push_back(url.absoluteString());
        history.erase(history.begin() + position + 1, history.end());
        history.push_back(url);
        position = history.size() - 1;
        label.set_text("Loaded " + url.absoluteString());
        if (onURLChanged) {
            onURLChanged(url);
        }
        if (onHistoryChanged) {
            onHistoryChanged();
        }
    }
    // Only counts the call; the history and the loads list stay as they are.
    void reload() override { reloads++; }
    void goBack() override { move(-1); }
    void goForward() override { move(+1); }
    // False on the initial about:blank entry at position 0, so Back starts disabled.
    bool canGoBack() const override { return position > 0 && position < history.size(); }
    bool canGoForward() const override { return position + 1 < history.size(); }
    // Empty only if position has left the history, which load and move do not do on their own.
    std::optional<URL> currentURL() const override {
        return position < history.size() ? std::optional<URL>(history[position]) : std::nullopt;
    }
    std::optional<std::string> title() const override { return std::nullopt; }
    // Null until a test assigns favicon, as the share popover test does.
    Glib::RefPtr<Gdk::Texture> currentFavicon() const override { return favicon; }
    // Kept so the alert test can see which backend's logs View Logs asked for.
    void showBackendLogsPage(const std::string& id) override { logsPages.push_back(id); }

    // Steps position without bounds checks, so it expects callers to go back or forward only where
    // canGoBack or canGoForward allow. Unlike load, it leaves loads untouched and only reports the
    // new current entry.
    void move(int step) {
        position += step;
        if (onURLChanged) {
            onURLChanged(history[position]);
        }
        if (onHistoryChanged) {
            onHistoryChanged();
        }
    }

    Gtk::Label label{"Start Page"};
    // Starting with about:blank at position 0 means there is always a current URL, and the first
    // real load makes Back available.
    std::vector<URL> history{*URL::parse("about:blank")};
    size_t position = 0;
    std::vector<std::string> loads;
    std::vector<std::string> logsPages;
    int reloads = 0;
    Glib::RefPtr<Gdk::Texture> favicon;
};

// Stands in for the window that owns the tabs: it hands out the session, counts new-tab requests,
// and records the last title and every selected index.
class TestHost : public BrowserTabPageHost {
public:
    std::shared_ptr<BrowserSession> tabSession() override { return sessionValue; }
    void openNewTab() override { newTabs++; }
    void setTabTitle(const std::string& title) override { tabTitle = title; }
    // The overview always offers two tabs: a fixed first tab, then whatever title this page last
    // set.
    std::vector<std::string> tabTitles() override { return {"First tab", tabTitle}; }
    void selectTab(size_t index) override { selected.push_back(index); }

    std::shared_ptr<BrowserSession> sessionValue;
    int newTabs = 0;
    std::string tabTitle = "Start Page";
    std::vector<size_t> selected;
};

class BrowserTabPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        initGtk();
        useTemporaryDefaults();
        withoutServices();
        desktop = std::make_shared<RecordingDesktop>();
        DesktopActions::setShared(desktop);
        host.sessionValue = makeAttachedSession(peer, makeSavedServer("page.example.test", "dev"), "pw");
        auto recording = std::make_unique<RecordingContent>();
        // The raw pointer must be taken before the unique_ptr is moved into the page; it stays
        // valid for as long as the page owns the content.
        content = recording.get();
        page = std::make_unique<BrowserTabPageView>(host, std::move(recording));
        window = std::make_unique<Gtk::Window>();
        window->set_title("Page test");
        window->set_default_size(1000, 600);
        window->set_child(*page);
        window->present();
        // An ASSERT in SetUp stops the test if the window never maps.
        ASSERT_TRUE(waitFor([&] { return page->get_mapped(); }));
    }
    // The page is taken out of the window and destroyed while the window still exists. The shared
    // desktop is then cleared, the session torn down, and pending events run so no queued callback
    // outlives the fixture.
    void TearDown() override {
        window->unset_child();
        page.reset();
        window.reset();
        DesktopActions::setShared(nullptr);
        host.sessionValue->tearDown(true);
        runPendingEvents();
    }
    AddressBarView& bar() { return page->addressBar(); }
    // Clicks the address bar, types and presses Return.
    void type(const std::string& text) {
        // The wait lets the bar finish switching from label to field before the text is set and
        // activate is emitted in place of Return.
        bar().beginEditing();
        ASSERT_TRUE(waitFor([&] { return !bar().isTransitioningToEdit(); }));
        bar().editField().set_text(text);
        g_signal_emit_by_name(bar().editField().gobj(), "activate");
    }
    // Reads the next SetupPortForward request from the peer and replies with success under the
    // same requestId, so the session matches the reply. Replying 43001 to a request for 8080 makes
    // the page load localhost:43001.
    void answerForward(int32_t assigned) {
        auto request = peer.expect<C::SetupPortForward>();
        peer.send(M::SetupPortForwardSuccess{request.requestId, assigned});
    }
    // Polled, because the label changes only as the main loop runs.
    bool labelShows(const std::string& text) {
        return waitFor([&] { return bar().labelText() == text; });
    }

    ScriptedKestroSSH peer;
    TestHost host;
    std::shared_ptr<RecordingDesktop> desktop;
    RecordingContent* content = nullptr;
    std::unique_ptr<BrowserTabPageView> page;
    std::unique_ptr<Gtk::Window> window;
};

} // namespace

TEST_F(BrowserTabPageTest, ATypedPortIsForwardedLoadedAndShownAsTheServerSeesIt) {
    // Before any load, the label shows the placeholder, Back and Share are disabled, and Reload is
    // hidden.
    EXPECT_TRUE(labelShows(BrowserTabPageView::addressPlaceholder));
    EXPECT_TRUE(bar().labelShowsPlaceholder());
    EXPECT_FALSE(page->toolbar().backButton.get_sensitive());
    EXPECT_FALSE(page->toolbar().shareButton.get_sensitive());
    EXPECT_FALSE(page->toolbar().reloadButton.get_visible());
    saveSnapshot(*window, "browser-tab-empty");

    // The surrounding spaces are trimmed, and a bare number is taken as a port on the server's
    // localhost.
    type("  8080 ");
    answerForward(43001);
    ASSERT_TRUE(waitFor([&] { return !content->loads.empty(); }));
    // The content loads the local forwarded port, while the original URL, the endpoint and the
    // label keep the server's port 8080.
    EXPECT_EQ(content->loads[0], "http://localhost:43001/");
    EXPECT_TRUE(labelShows("Port 8080"));
    EXPECT_FALSE(bar().labelIsLeftAligned());
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:8080/");
    EXPECT_EQ(page->remoteEndpoint(), (Endpoint{"localhost", 8080}));
    EXPECT_EQ(page->pendingTitleSource, BrowserSession::TitleSource::addressBar);
    EXPECT_TRUE(page->toolbar().shareButton.get_sensitive());
    // Back is enabled because the content's history now holds about:blank before this page.
    EXPECT_TRUE(page->toolbar().backButton.get_sensitive());
    EXPECT_TRUE(page->toolbar().reloadButton.get_visible());
    EXPECT_EQ(desktop->beeps, 0);

    // A relative path goes to the same server endpoint; Back returns to the first page.
    type("/docs");
    ASSERT_TRUE(waitFor([&] { return content->loads.size() == 2; }));
    EXPECT_EQ(content->loads[1], "http://localhost:43001/docs");
    // No second SetupPortForward arrives within 50 ms: the path reuses the forward already set up
    // for 8080.
    EXPECT_FALSE(peer.next(50ms).has_value());
    // The content goes back to localhost:43001/, and the page maps it back to the server's 8080.
    page->goBack();
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:8080/");
    EXPECT_TRUE(page->toolbar().forwardButton.get_sensitive());
    // Alt+Right acts as Forward and returns to the /docs page.
    pressKey(*page, GDK_KEY_Right, Gdk::ModifierType::ALT_MASK);
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:8080/docs");

    // Editing offers the server's address without "http://".
    bar().beginEditing();
    ASSERT_TRUE(waitFor([&] { return !bar().isTransitioningToEdit(); }));
    EXPECT_EQ(bar().editField().get_text(), "localhost:8080/docs");
    saveSnapshot(*window, "browser-tab-editing");
    // Escape on unchanged text ends editing and restores the page label; the draft test shows what
    // changed text does instead.
    pressKey(bar().editField(), GDK_KEY_Escape);
    EXPECT_FALSE(bar().isEditing());
    EXPECT_TRUE(labelShows("Port 8080"));
    saveSnapshot(*window, "browser-tab-page-loaded");
}

TEST_F(BrowserTabPageTest, UnusableInputBeepsAndChangesNothing) {
    // Each of these four texts is refused with one beep, so the count must reach four.
    for (const char* typed : {"192.168.1.10", "exa mple.com", "?q=1", "http:///x"}) {
        type(typed);
    }
    EXPECT_TRUE(waitFor([&] { return desktop->beeps == 4; })) << desktop->beeps;
    // Text that is only spaces is ignored without a beep.
    type("   ");
    idleFor(50ms); // no beep for blank text
    EXPECT_EQ(desktop->beeps, 4);
    EXPECT_TRUE(content->loads.empty());
    EXPECT_FALSE(peer.next(50ms).has_value());
    EXPECT_FALSE(page->originalRemoteURL().has_value());
    EXPECT_FALSE(page->toolbar().shareButton.get_sensitive());
    // Share without a page beeps too.
    page->shareAction();
    EXPECT_EQ(desktop->beeps, 5);
    EXPECT_EQ(page->sharePopover(), nullptr);
}

TEST_F(BrowserTabPageTest, EscapeKeepsChangedTextAsADraft) {
    bar().beginEditing();
    ASSERT_TRUE(waitFor([&] { return !bar().isTransitioningToEdit(); }));
    // Changed text left with Escape is kept as a draft and drawn left-aligned, unlike a page label
    // such as "Port 8080".
    bar().editField().set_text(":30");
    pressKey(bar().editField(), GDK_KEY_Escape);
    EXPECT_TRUE(labelShows(":30"));
    EXPECT_TRUE(bar().hasUserDraft());
    EXPECT_TRUE(bar().labelIsLeftAligned());
    // The placeholder does not replace a draft; the next edit starts from it.
    page->resetAddressBar();
    EXPECT_TRUE(waitFor([&] { return bar().labelText() == ":30"; })) << bar().labelText();
    bar().beginEditing();
    ASSERT_TRUE(waitFor([&] { return !bar().isTransitioningToEdit(); }));
    EXPECT_EQ(bar().editField().get_text(), ":30");
    saveSnapshot(*window, "browser-tab-draft");
    // Blank text on Escape drops the draft, and the placeholder returns.
    bar().editField().set_text("   ");
    pressKey(bar().editField(), GDK_KEY_Escape);
    EXPECT_TRUE(labelShows(BrowserTabPageView::addressPlaceholder));
    EXPECT_FALSE(bar().hasUserDraft());
}

TEST_F(BrowserTabPageTest, ProgressBarFillsAndHides) {
    bar().setProgress(0.5, true);
    EXPECT_TRUE(bar().progressBarIsShown());
    EXPECT_DOUBLE_EQ(bar().progressBarFraction(), 0.5);
    // Values are clamped into 0 to 1: NaN becomes 0.0 and 7.0 becomes 1.0.
    bar().setProgress(std::nan(""), false);
    EXPECT_EQ(bar().currentProgressValue(), 0.0);
    bar().setProgress(7.0, false);
    EXPECT_EQ(bar().currentProgressValue(), 1.0);
    // Once full, the bar hides within two seconds and the current value is cleared.
    EXPECT_TRUE(waitFor([&] { return !bar().progressBarIsShown(); }, 2s));
    EXPECT_FALSE(bar().currentProgressValue().has_value());
    // Finished on a hidden bar: nothing to show.
    bar().setProgress(std::nullopt, true);
    EXPECT_FALSE(bar().progressBarIsShown());
    // From another thread.
    std::thread([this] { page->setLoadingProgress(0.25, false); }).join();
    EXPECT_TRUE(waitFor([&] { return bar().progressBarIsShown(); }));
    EXPECT_EQ(bar().currentProgressValue(), 0.25);
    saveSnapshot(*window, "browser-tab-progress");
}

TEST_F(BrowserTabPageTest, ShareCopiesTheLocalURLAndOpensIt) {
    // The query and fragment are carried over to the forwarded local URL.
    type("http://localhost:8080/app?x=1#top");
    answerForward(43002);
    ASSERT_TRUE(waitFor([&] { return !content->loads.empty(); }));
    page->shareAction();
    ASSERT_NE(page->sharePopover(), nullptr);
    ASSERT_TRUE(waitFor([&] { return page->sharePopover()->get_visible(); }));
    saveSnapshot(*window, "browser-tab-share");
    auto* view = dynamic_cast<SharePopoverView*>(page->sharePopover()->get_child());
    ASSERT_NE(view, nullptr);
    // The server's address with its port, and the globe while the page has no icon.
    EXPECT_EQ(view->headerText(), "localhost:8080, according to\ndev@page.example.test");
    EXPECT_EQ(view->iconView().get_icon_name(), "web-browser-symbolic");

    // Copy closes the popover. The clipboard is then read asynchronously, and the test waits until
    // the callback has filled copied.
    click(view->copyRow());
    EXPECT_TRUE(waitFor([&] { return !page->sharePopover()->get_visible(); }));
    std::optional<std::string> copied;
    page->get_clipboard()->read_text_async([&](const Glib::RefPtr<Gio::AsyncResult>& result) {
        copied = page->get_clipboard()->read_text_finish(result);
    });
    ASSERT_TRUE(waitFor([&] { return copied.has_value(); }));
    // What is copied is the local forwarded URL, not the server's own address.
    EXPECT_EQ(*copied, "http://localhost:43002/app?x=1#top");

    // A second click closes the shown popover; Open goes to the default browser.
    page->shareAction();
    ASSERT_TRUE(waitFor([&] { return page->sharePopover()->get_visible(); }));
    page->shareAction();
    EXPECT_TRUE(waitFor([&] { return !page->sharePopover()->get_visible(); }));
    page->shareAction();
    click(dynamic_cast<SharePopoverView*>(page->sharePopover()->get_child())->openRow());
    EXPECT_EQ(desktop->opened, std::vector<std::string>{"http://localhost:43002/app?x=1#top"});
}

// A hand-off to the desktop that no program takes says so in an alert naming
// what could not be opened. This program's desktop has no browser and no file
// manager (tests/window/CMakeLists.txt), so the desktop's own lookups fail.
TEST_F(BrowserTabPageTest, AHandOffThatNoProgramTakesSaysSoInAnAlert) {
    // Null restores the real desktop, whose lookups fail in this program's environment.
    DesktopActions::setShared(nullptr); // the real desktop
    // A start page with one forwarded port's tile, in a window of its own.
    StartPageView startPage;
    startPage.forwardedPorts = {{18555, {"localhost", 8080}}};
    startPage.rebuildPortRows();
    startPage.rebuildContent();
    Gtk::Window startWindow;
    startWindow.set_title("Start page");
    startWindow.set_default_size(700, 400);
    startWindow.set_child(startPage);
    startWindow.present();
    ASSERT_TRUE(waitFor([&] { return startPage.get_mapped(); }));
    TemporaryDirectory folder("wendar-hand-off-");
    const std::string project = folder.file("project");
    std::filesystem::create_directories(project);

    // A hand-off fails within a second here: a row that waits longer has failed,
    // and the rows after it still run inside the program's time limit.
    constexpr auto rowWait = 10s;
    struct Row {
        const char* name;
        std::function<void()> handOff; // as the user's click does it
        std::string heading;
        std::string body;
        Gtk::Window* over; // the window the alert belongs to; none: whichever is active
        const char* snapshot;
    };
    const Row rows[] = {
        {"a tile's Open in Default Browser",
         [&] {
             // The action's parameter is the server host and port as a (si) tuple, as the tile's
             // click sends it.
             startPage.actions()->activate_action(
                 "launch-in-browser", Glib::VariantBase(g_variant_new("(si)", "localhost", 8080)));
         },
         "Unable to Open in Default Browser", "No browser could open http://localhost:18555.", &startWindow,
         "hand-off-tile-browser-alert"},
        {"Share's Open in Default Browser",
         [&] {
             // An ASSERT inside the lambda returns only from the lambda, so the loop still checks
             // for the alert and goes on to the next row.
             type("http://localhost:8080/app");
             answerForward(43002);
             ASSERT_TRUE(waitFor([&] { return !content->loads.empty(); }, rowWait));
             page->shareAction();
             ASSERT_TRUE(waitFor(
                 [&] { return page->sharePopover() && page->sharePopover()->get_visible(); }, rowWait));
             click(dynamic_cast<SharePopoverView*>(page->sharePopover()->get_child())->openRow());
         },
         "Unable to Open in Default Browser", "No browser could open http://localhost:43002/app.",
         window.get(), "hand-off-share-browser-alert"},
        {"Show in File Manager", [&] { revealInFileManager(project); }, "Unable to Show in File Manager",
         "No file manager could show " + project + ".", nullptr, "hand-off-file-manager-alert"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.handOff();
        GtkWidget* alert = nullptr;
        // The assignment inside the predicate keeps the dialog that was found for the checks
        // below.
        if (!waitFor([&] { return (alert = findMessageDialog(row.heading)) != nullptr; }, rowWait)) {
            ADD_FAILURE() << "no alert says what could not be opened";
            // Going on keeps the later rows running even when one alert never appears.
            continue;
        }
        EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(alert))), row.body);
        // The file manager row passes nullptr, so its parent window is not checked.
        if (row.over) {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(alert)), row.over->gobj());
        }
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(alert)));
        saveSnapshot(*Glib::wrap(GTK_WINDOW(alert)), row.snapshot);
        respond(alert, "ok");
        // The first two rows share a heading, so each alert must be gone before the next row
        // searches for its own.
        EXPECT_TRUE(waitFor([&] { return findMessageDialog(row.heading) == nullptr; }, rowWait));
    }
    // The window is declared after the page, so it is destroyed first; detaching the page
    // beforehand keeps the window from holding it as it goes.
    startWindow.unset_child();
}

TEST_F(BrowserTabPageTest, AFailedForwardShowsTheModalAlert) {
    type("8081");
    auto request = peer.expect<C::SetupPortForward>();
    // The server's error text is appended to the alert's body after the server-side address.
    peer.send(M::SetupPortForwardError{request.requestId, "administratively prohibited"});
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = findMessageDialog("Port Forwarding Failed")) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog)),
                 "Could not reach server's localhost:8081. administratively prohibited");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    // A failed forward loads nothing and leaves the placeholder in the bar.
    EXPECT_TRUE(content->loads.empty());
    EXPECT_TRUE(bar().labelShowsPlaceholder());
    saveSnapshot(*Glib::wrap(GTK_WINDOW(dialog)), "browser-tab-forward-failed");
    respond(dialog, "0");
    EXPECT_TRUE(waitFor([&] { return findMessageDialog("Port Forwarding Failed") == nullptr; }));
}

TEST_F(BrowserTabPageTest, SessionAlertsAreSheetsAndViewLogsOpensTheLogsPage) {
    // The body holds only the sentence naming the backend; the long log goes into the dialog's
    // extra child.
    page->showInstallFailureAlert("Notes", std::string(200, 'x') + "\nerror: build failed", "dev.example.notes");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = findMessageDialog("Backend Installation Failed")) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog)), "Notes could not be installed:");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window->gobj()));
    // The log is set in the monospaced font at 11 points.
    std::function<GtkWidget*(GtkWidget*)> findTextView = [&](GtkWidget* w) -> GtkWidget* {
        if (GTK_IS_TEXT_VIEW(w)) {
            return w;
        }
        for (GtkWidget* child = gtk_widget_get_first_child(w); child; child = gtk_widget_get_next_sibling(child)) {
            if (GtkWidget* found = findTextView(child)) {
                return found;
            }
        }
        return nullptr;
    };
    GtkWidget* logView = findTextView(adw_message_dialog_get_extra_child(ADW_MESSAGE_DIALOG(dialog)));
    ASSERT_NE(logView, nullptr);
    const PangoFontDescription* font = pango_context_get_font_description(gtk_widget_get_pango_context(logView));
    EXPECT_STREQ(pango_font_description_get_family(font), "monospace");
    // GTK hands Pango the size in pixels, at 96 pixels to the inch.
    const double size = double(pango_font_description_get_size(font)) / PANGO_SCALE;
    EXPECT_NEAR(pango_font_description_get_size_is_absolute(font) ? size * 72 / 96 : size, 11.0, 0.01);
    saveSnapshot(*Glib::wrap(GTK_WINDOW(dialog)), "browser-tab-install-failed");
    // Response "1" is View Logs, which passes the backend's id to the content's logs page.
    respond(dialog, "1");
    EXPECT_EQ(content->logsPages, std::vector<std::string>{"dev.example.notes"});

    page->showStartFailureAlert("Notes", "port in use", "dev.example.notes");
    ASSERT_TRUE(waitFor([&] { return (dialog = findMessageDialog("Backend Failed to Start")) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog)), "Notes could not be started:\n\nport in use");
    // Response "0" dismisses without opening logs, so the count stays at one.
    respond(dialog, "0");
    EXPECT_EQ(content->logsPages.size(), 1u);

    // 4000000000 fits only in an unsigned 32-bit value, and the body prints it unchanged.
    page->showAgentUpdateRequiredAlert(4000000000u, 2);
    ASSERT_TRUE(waitFor([&] { return (dialog = findMessageDialog("Kestroagent Update Required")) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog)),
                 "The remote kestroagent (protocol version 4000000000) is newer than this version of Wendar supports "
                 "(up to version 2).\n\nPlease update Wendar to communicate with this server.");
    respond(dialog, "0");
}

TEST_F(BrowserTabPageTest, KeyboardAndTabOverview) {
    // Ctrl+T and the new-tab button both reach the host's openNewTab.
    pressKey(*page, GDK_KEY_t, Gdk::ModifierType::CONTROL_MASK);
    EXPECT_EQ(host.newTabs, 1);
    click(page->toolbar().newTabButton);
    EXPECT_EQ(host.newTabs, 2);
    pressKey(*page, GDK_KEY_l, Gdk::ModifierType::CONTROL_MASK);
    EXPECT_TRUE(bar().isEditing());
    pressKey(bar().editField(), GDK_KEY_Escape);

    page->toolbar().tabOverviewButton.popup();
    ASSERT_TRUE(waitFor([&] { return page->tabOverviewPopover().get_visible(); }));
    saveSnapshot(*window, "browser-tab-overview");
    std::vector<std::string> rows;
    // Each child of the popover's box is a button labelled with one tab's title, in the order
    // tabTitles returns them.
    for (auto* row = page->tabOverviewPopover().get_child()->get_first_child(); row; row = row->get_next_sibling()) {
        rows.push_back(dynamic_cast<Gtk::Button*>(row)->get_label());
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"First tab", "Start Page"}));
    // Clicking the first row asks the host to select index 0.
    click(*page->tabOverviewPopover().get_child()->get_first_child());
    EXPECT_EQ(host.selected, std::vector<size_t>{0});

    // Every control has a name a screen reader can read.
    for (Gtk::Widget* control :
         std::initializer_list<Gtk::Widget*>{&page->toolbar().backButton, &page->toolbar().forwardButton,
                                             &page->toolbar().reloadButton, &page->toolbar().shareButton,
                                             &page->toolbar().newTabButton,
                                             page->toolbar().tabOverviewButton.get_first_child(), // its toggle button
                                             &bar().editField()}) {
        GValue value = G_VALUE_INIT;
        // Each control is checked for an accessible label property, the name a screen reader would
        // read.
        EXPECT_TRUE(gtk_test_accessible_has_property(GTK_ACCESSIBLE(control->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL));
        g_value_unset(&value);
    }
}

namespace {

// A 16 by 16 texture of one colour.
Glib::RefPtr<Gdk::Texture> solidTexture(guint8 red, guint8 green, guint8 blue) {
    // Four bytes per pixel in RGBA order with full alpha: 256 pixels make 1024 bytes.
    std::vector<guint8> pixels;
    for (int i = 0; i < 16 * 16; ++i) {
        pixels.insert(pixels.end(), {red, green, blue, 255});
    }
    // Glib::Bytes::create copies the data, so the vector may go out of scope after this.
    auto bytes = Glib::Bytes::create(pixels.data(), pixels.size());
    // The stride is 16 × 4 = 64 bytes per row.
    return Gdk::MemoryTexture::create(16, 16, Gdk::MemoryTexture::Format::R8G8B8A8, bytes, 16 * 4);
}

} // namespace

// The page's short address, as Share names it: the host, with ":port" only
// when the port is not the scheme's default; else the endpoint.
TEST_F(BrowserTabPageTest, TheRemoteAddressDisplayTextKeepsOnlyAPortThatIsNotTheSchemesDefault) {
    // Each case gives the remote URL, the endpoint and the expected text. Examples: https on 443
    // drops its port, as does an upper-case scheme, while https on 80 keeps it. With no URL, the
    // endpoint is written host:port, so an empty host gives ":5000"; with neither, the result is
    // empty.
    const std::vector<std::tuple<std::optional<std::string>, std::optional<Endpoint>, std::optional<std::string>>>
        cases{
            {"https://build.example:443/app", std::nullopt, "build.example"},
            {"HTTPS://build.example:443/", std::nullopt, "build.example"},
            {"http://build.example:8080/", std::nullopt, "build.example:8080"},
            {"http://build.example:80/", Endpoint{"build.example", 80}, "build.example"},
            {"https://build.example:80/", std::nullopt, "build.example:80"},
            {"http://build.example/", std::nullopt, "build.example"},
            {std::nullopt, Endpoint{"", 5000}, ":5000"},
            {std::nullopt, Endpoint{"db", 5432}, "db:5432"},
            {std::nullopt, std::nullopt, std::nullopt},
        };
    for (const auto& [remote, endpoint, expected] : cases) {
        SCOPED_TRACE(remote.value_or("(no URL)"));
        // When both are set, the URL decides: http on 80 with endpoint build.example:80 shows just
        // "build.example".
        page->setPageAddresses(remote ? URL::parse(*remote) : std::nullopt, endpoint);
        EXPECT_EQ(page->remoteAddressDisplayText(), expected);
    }
}

// A server app on port 80 keeps its explicit port through the load.
TEST_F(BrowserTabPageTest, PortEightyKeepsItsExplicitPortAfterTheLoad) {
    type("80");
    answerForward(43003);
    ASSERT_TRUE(waitFor([&] { return !content->loads.empty(); }));
    EXPECT_EQ(content->loads[0], "http://localhost:43003/");
    ASSERT_TRUE(page->originalRemoteURL());
    // The server's URL keeps its explicit ":80" even though it is the scheme's default; only the
    // display text drops it.
    EXPECT_EQ(page->originalRemoteURL()->absoluteString(), "http://localhost:80/");
    EXPECT_TRUE(labelShows("Port 80"));
    EXPECT_EQ(page->remoteAddressDisplayText(), std::optional<std::string>("localhost"));
    bar().beginEditing();
    // The text is read here without waiting for the edit transition, since beginEditing has
    // already filled the field.
    EXPECT_EQ(bar().editField().get_text(), "localhost:80/");
}

// The share popover shows the page's own icon, not the address field's.
TEST_F(BrowserTabPageTest, TheSharePopoverShowsThePagesFavicon) {
    type("8443");
    answerForward(43004);
    ASSERT_TRUE(waitFor([&] { return !content->loads.empty(); }));
    // Different colours for the page's favicon and the address bar's icon make it plain which one
    // the popover uses.
    content->favicon = solidTexture(220, 40, 40);
    page->setAddressBarTitle("Page title", solidTexture(40, 40, 220));
    page->shareAction();
    ASSERT_NE(page->sharePopover(), nullptr);
    ASSERT_TRUE(waitFor([&] { return page->sharePopover()->get_mapped(); }));
    auto* view = dynamic_cast<SharePopoverView*>(page->sharePopover()->get_child());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->iconView().get_paintable(), Glib::RefPtr<Gdk::Paintable>(content->favicon));
    EXPECT_EQ(view->headerText(), "localhost:8443, according to\ndev@page.example.test");
    saveSnapshot(*page->sharePopover(), "browser-tab-share-popover");
    page->sharePopover()->popdown();
}

// Ctrl+L gives the field the keyboard at once: keys typed right after it do
// not go to the widget that had the focus before.
TEST_F(BrowserTabPageTest, OpenLocationTakesTheKeyboardAtOnce) {
    // A loaded page, so that the field has text to select.
    type("8443");
    answerForward(43004);
    ASSERT_TRUE(waitFor([&] { return !content->loads.empty() && !bar().isEditing(); }));
    page->toolbar().newTabButton.grab_focus();
    ASSERT_EQ(window->get_focus(), &page->toolbar().newTabButton);
    pressKey(*page, GDK_KEY_l, Gdk::ModifierType::CONTROL_MASK);
    // Read before the main loop runs again, to show that Ctrl+L moved the focus at once rather
    // than in a later callback.
    Gtk::Widget* focus = window->get_focus(); // before the main loop runs again
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus == &bar().editField() || focus->is_ancestor(bar().editField()));
    EXPECT_TRUE(bar().isEditing());
    // The text that was there is selected, so the first key replaces it.
    const std::string text = bar().editField().get_text();
    EXPECT_EQ(text, "localhost:8443/");
    int start = 0, end = 0;
    EXPECT_TRUE(bar().editField().get_selection_bounds(start, end));
    EXPECT_EQ(start, 0);
    // Selection bounds count characters, not bytes, so the end is measured with g_utf8_strlen.
    EXPECT_EQ(end, int(g_utf8_strlen(text.c_str(), -1)));
    // After the transition completes, the bar is still editing.
    ASSERT_TRUE(waitFor([&] { return !bar().isTransitioningToEdit(); }));
    EXPECT_TRUE(bar().isEditing());
}

// The address item is the window's width less 550, between 300 and 400.
TEST_F(BrowserTabPageTest, TheAddressItemFollowsTheWindowsWidth) {
    // 1000 − 550 = 450, clamped to 400. The rows: 800 gives 250, raised to 300; 900 gives 350;
    // 1280 gives 730, cut to 400.
    EXPECT_TRUE(waitFor([&] { return page->toolbar().addressItemWidth() == 400; })); // 1000 wide
    for (const auto& row : std::vector<std::pair<int, int>>{{800, 300}, {900, 350}, {1280, 400}}) {
        const int width = row.first, expected = row.second;
        SCOPED_TRACE(width);
        window->set_default_size(width, 600);
        // The width applies only after the window manager and GTK have laid the window out, so it
        // is polled.
        EXPECT_TRUE(waitFor([&] { return window->get_width() == width; }));
        EXPECT_TRUE(waitFor([&] { return page->toolbar().addressItemWidth() == expected; }))
            << page->toolbar().addressItemWidth();
        if (width == 800) {
            saveSnapshot(*window, "browser-tab-narrow-window");
        }
    }
}

// A window with a title bar of its own, as every browser window has, is drawn
// inside a larger surface (its shadow and resize border): the address item
// follows the window's own width, which is what the user sees and resizes.
TEST_F(BrowserTabPageTest, TheAddressItemFollowsTheWindowsOwnWidthNotItsSurface) {
    // The page is moved from the fixture's window into a window with its own header bar.
    window->unset_child();
    Gtk::Window framed;
    framed.set_title("Framed page test");
    Gtk::HeaderBar titleBar;
    framed.set_titlebar(titleBar);
    framed.set_child(*page);
    struct Row {
        int defaultWidth;
        const char* snapshot;
    };
    // Near both bounds, where the surface and the window give different widths.
    for (const Row& row : std::vector<Row>{{858, "browser-tab-address-width-near-850"},
                                           {904, nullptr},
                                           {954, "browser-tab-address-width-near-950"}}) {
        SCOPED_TRACE(row.defaultWidth);
        framed.set_default_size(row.defaultWidth, 600);
        framed.present();
        ASSERT_TRUE(waitFor([&] {
            GdkSurface* surface = framed.get_surface() ? framed.get_surface()->gobj() : nullptr;
            // Waits until the surface has the requested width and the window has been laid out
            // inside it.
            return surface && gdk_surface_get_width(surface) == row.defaultWidth && framed.get_width() > 0;
        }));
        const int windowWidth = framed.get_width();
        // The surface's shadow and resize border make it wider than the window it holds.
        ASSERT_LT(windowWidth, row.defaultWidth) << "the surface holds more than the window";
        const int expected = std::clamp(windowWidth - 550, 300, 400);
        // A row is useful only if the two widths give different clamps. For instance, an 840
        // window under an 858 surface gives 300, whereas 858 gives 308.
        ASSERT_NE(expected, std::clamp(row.defaultWidth - 550, 300, 400)) << "a row that tells the two apart";
        EXPECT_TRUE(waitFor([&] { return page->toolbar().addressItemWidth() == expected; }))
            << "window " << windowWidth << ", address item " << page->toolbar().addressItemWidth();
        if (row.snapshot) {
            // Frames are drawn before the snapshot so that it shows the settled layout.
            waitForFrames(GTK_WIDGET(framed.gobj()));
            saveSnapshot(framed, row.snapshot);
        }
    }
    // The page goes back to the fixture's window before framed is destroyed, so that TearDown's
    // unset_child and reset still apply to it.
    framed.unset_child();
    window->set_child(*page);
}
