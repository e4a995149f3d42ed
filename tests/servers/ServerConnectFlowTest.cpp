// The connect flow's decisions before any session exists: which credential
// road a server takes, the password sheet's texts and answers, the alerts.

#include "app/servers/ServerConnectFlow.h"

#include "tests/servers/InMemoryPasswords.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace wendar {
namespace {

using Method = SavedServer::AuthenticationMethod;
using Credentials = ServerConnectFlow::Credentials;

// Records every call instead of showing anything. Alerts are stored as "message | information".
// The open sheet keeps its callbacks so a test can answer as the user would.
class RecordingUI : public ServerConnectFlowUI {
public:
    bool hasWindow() const override { return true; }
    void showAlert(AlertStyle, const std::string& message, const std::string& information) override {
        alerts.push_back(message + " | " + information);
    }
    void showProgressOverlay(const std::string& text) override { overlay = text; }
    void hideProgressOverlay() override { overlay.reset(); }
    void showPasswordSheet(const std::string& title, const std::string& detail, bool defaultRemember,
                           PasswordAnswer onComplete, std::function<void()> onCancel) override {
        // The sheet counts as showing until endPasswordSheet clears it.
        sheet = Sheet{title, detail, defaultRemember, std::move(onComplete), std::move(onCancel)};
    }
    bool isShowingPasswordSheet() const override { return sheet.has_value(); }
    void endPasswordSheet() override { sheet.reset(); }
    // Every passphrase prompt answers with nothing.
    Task<std::optional<SecretText>> promptForPassphrase() override { co_return std::nullopt; }
    void reloadAndSelect(const UUID& id) override { reselected.push_back(id); }
    // Counts closings as well, so a second close of the same window can be detected.
    void closeWindow() override {
        closed = true;
        ++closings;
    }

    struct Sheet {
        std::string title, detail;
        bool remember;
        PasswordAnswer onComplete;
        std::function<void()> onCancel;
    };
    std::optional<Sheet> sheet;
    std::vector<std::string> alerts;
    std::optional<std::string> overlay;
    std::vector<UUID> reselected;
    bool closed = false;
    int closings = 0;
};

// Reports no live session for any key and counts the browser windows the flow opens.
class NoLiveSessions : public ServerSelectionShell {
public:
    std::shared_ptr<BrowserSession> liveSession(const std::string&) override { return nullptr; }
    void openBrowserWindow(std::shared_ptr<BrowserSession>) override { ++opened; }
    int opened = 0;
};

class ServerConnectFlowTest : public ::testing::Test {
protected:
    ServerConnectFlowTest()
        : defaults(UserDefaults::FileLocation{folder.file("defaults.json")}), list(defaults, *passwords) {
        // The shell getter captures this, so it hands the flow the fixture's shell.
        flow = std::make_shared<ServerConnectFlow>(ui, &list, passwords, [this] { return &shell; }, SessionServices{});
    }

    // Appends a record with target admin@devbox to the list, where alert and sheet texts come
    // from. It returns a copy carrying the same id.
    SavedServer added(Method method, bool remembers = false, std::optional<std::string> keyFile = std::nullopt) {
        SavedServer s;
        s.hostname = "devbox";
        s.username = "admin";
        s.authentication = {method, std::move(keyFile), remembers};
        list.servers().push_back(s);
        return s;
    }
    // Runs resolveCredentials while the test plays the user through answer().
    std::optional<Credentials> resolve(const SavedServer& server, std::optional<std::string> typed,
                                       const std::function<void()>& answer = nullptr) {
        struct Box {
            bool done = false;
            std::optional<Credentials> result;
        };
        auto box = std::make_shared<Box>();
        spawn([](std::shared_ptr<ServerConnectFlow> f, SavedServer s, std::optional<std::string> t,
                 std::shared_ptr<Box> b) -> Task<void> {
            b->result = co_await f->resolveCredentials(s, t);
            b->done = true;
        }(flow, server, typed, box));
        // Runs the main queue until the flow finishes or shows the password sheet, for at most
        // five seconds.
        DispatchQueue::runMainUntil([&] { return box->done || ui->sheet.has_value(); }, std::chrono::seconds(5));
        if (answer) {
            // The answer is the user's at the sheet: a flow that ends without
            // showing it fails here instead of passing unasked.
            EXPECT_FALSE(box->done) << "the flow ended without asking";
            if (!ui->sheet) {
                ADD_FAILURE() << "no password sheet was shown";
                return box->result;
            }
            answer();
        }
        // After any answer, waits again for the flow to finish; a timeout fails the test.
        EXPECT_TRUE(DispatchQueue::runMainUntil([&] { return box->done; }, std::chrono::seconds(5)));
        return box->result;
    }

    test::TemporaryDirectory folder;
    UserDefaults defaults;
    std::shared_ptr<test::InMemoryPasswords> passwords = std::make_shared<test::InMemoryPasswords>();
    ServerListModel list;
    std::shared_ptr<RecordingUI> ui = std::make_shared<RecordingUI>();
    NoLiveSessions shell;
    std::shared_ptr<ServerConnectFlow> flow;
};

// Roads that must finish without a sheet. Automatic drops a typed password, and an existing key
// file passes. A blank or missing key path gives the same not-found alert. A remembered password
// comes from the keyring, and a typed one is used as given.
TEST_F(ServerConnectFlowTest, RoadsWithoutAPrompt) {
    const std::string keyPath = folder.file("id_test");
    // Gives the key file content so it exists on disk when checked.
    std::ofstream(keyPath) << "key";
    const std::string notFound = "Private Key Not Found | Wendar could not find the private key specified for "
                                 "admin@devbox. Update the server configuration and try again.";
    struct Case {
        const char* name;
        SavedServer server;
        std::optional<std::string> typed;
        std::optional<std::string> password; // what the road yields
        bool yields;
        std::string alert;
    };
    // Remembered and already in the keyring, so the password road needs no prompt.
    SavedServer remembered = added(Method::password, true);
    passwords->items[remembered.id.uuidString()] = "from keyring";
    const Case cases[] = {
        {"automatic forgets a typed password", added(Method::automatic), "typed", std::nullopt, true, ""},
        {"existing key file", added(Method::keyFile, false, keyPath), std::nullopt, std::nullopt, true, ""},
        {"blank key path", added(Method::keyFile, false, "  "), std::nullopt, std::nullopt, false, notFound},
        {"missing key file", added(Method::keyFile, false, "~/no-such-key-file"), std::nullopt, std::nullopt, false,
         notFound},
        {"remembered password", remembered, std::nullopt, "from keyring", true, ""},
        {"typed password", added(Method::password), "typed", "typed", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui->alerts.clear();
        if (c.typed) {
            // The typed password is placed where the flow keeps unsaved passwords; the check below
            // expects it removed once credentials are returned.
            list.transientPasswords()[c.server.id] = *c.typed;
        }
        const auto credentials = resolve(c.server, c.typed);
        EXPECT_EQ(credentials.has_value(), c.yields);
        if (credentials) {
            EXPECT_EQ(credentials->password, c.password);
            EXPECT_EQ(list.transientPasswords().count(c.server.id), 0u) << "a typed password is forgotten";
        }
        EXPECT_EQ(ui->alerts, c.alert.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.alert});
        EXPECT_FALSE(ui->sheet);
    }
    // With the keyring refusing, even a remembered password fails. The alert carries the
    // exception's message.
    passwords->fails = true;
    EXPECT_FALSE(resolve(remembered, std::nullopt));
    EXPECT_EQ(ui->alerts, (std::vector<std::string>{"Keyring Error | Keyring error (-25293)"}));
}

// Plays through the sheet. A remembered password missing from the keyring gets "Password Required"
// with remembering on by default. A typed answer is used untrimmed. Turning remembering off keeps
// the password only in the list's transient store, and the server is reselected.
TEST_F(ServerConnectFlowTest, PasswordSheetTextsAndAnswers) {
    SavedServer missing = added(Method::password, true);
    auto credentials = resolve(missing, std::nullopt, [&] {
        ASSERT_TRUE(ui->sheet);
        EXPECT_EQ(ui->sheet->title, "Password Required");
        EXPECT_EQ(ui->sheet->detail,
                  "The saved password for admin@devbox is no longer available. Enter it again to continue.");
        EXPECT_TRUE(ui->sheet->remember);
        ui->sheet->onComplete(" typed ", false); // remembering turned off
    });
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->password, " typed ") << "never trimmed";
    EXPECT_FALSE(credentials->server.authentication.remembersPassword);
    EXPECT_EQ(list.transientPasswords()[missing.id], " typed ");
    EXPECT_EQ(ui->reselected, std::vector<UUID>{missing.id});
    EXPECT_FALSE(ui->sheet) << "the sheet ended";
    EXPECT_FALSE(flow->hasPendingPasswordPrompt());

    // The display name is set on this copy only, after the list got its own, so the texts come
    // from the server passed to the flow.
    SavedServer asked = added(Method::password, false);
    asked.displayName = "Lab";
    credentials = resolve(asked, std::nullopt, [&] {
        ASSERT_TRUE(ui->sheet);
        EXPECT_EQ(ui->sheet->title, "Enter the password for Lab");
        EXPECT_EQ(ui->sheet->detail, "Wendar needs the SSH password for Lab to continue.");
        EXPECT_FALSE(ui->sheet->remember);
        ui->sheet->onComplete("pw", true);
    });
    ASSERT_TRUE(credentials);
    EXPECT_TRUE(credentials->server.authentication.remembersPassword);
    // With remembering on, the keyring write happens later; waiting for no pending writes makes
    // the next check reliable.
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return list.pendingKeyringWrites() == 0; }));
    EXPECT_EQ(passwords->items[asked.id.uuidString()], "pw");
    EXPECT_EQ(list.transientPasswords().count(asked.id), 0u);

    SavedServer cancelled = added(Method::password, false);
    // Cancelling at the sheet yields no credentials.
    EXPECT_FALSE(resolve(cancelled, std::nullopt, [&] { ui->sheet->onCancel(); }));
    EXPECT_TRUE(ui->alerts.empty()) << "a cancelled sheet ends the flow without a word";

    // The window's cancel while the sheet waits answers the prompt with nothing, once.
    auto onCancel = std::function<void()>();
    // A window cancel while the sheet waits closes the window and ends the sheet without
    // credentials. The old sheet's cancel and a second cancelConnection must then do nothing.
    EXPECT_FALSE(resolve(cancelled, std::nullopt, [&] {
        onCancel = ui->sheet->onCancel;
        flow->cancelConnection();
    }));
    EXPECT_TRUE(ui->closed);
    EXPECT_FALSE(ui->sheet);
    const int closings = ui->closings;
    onCancel(); // a late answer of the ended sheet is ignored
    flow->cancelConnection();
    // Runs the queue for 100 ms, so any late work would show up in the checks below.
    DispatchQueue::runMainUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(ui->alerts.empty()) << "the ended flow said something";
    EXPECT_EQ(ui->closings, closings) << "the window was closed again";
    EXPECT_FALSE(ui->sheet);
}

// An empty typed password stops startConnection with a failure alert. No progress overlay is left
// behind and no session exists.
TEST_F(ServerConnectFlowTest, EmptyPasswordNeverReachesASession) {
    SavedServer server = added(Method::password);
    bool done = false;
    spawn([](std::shared_ptr<ServerConnectFlow> f, SavedServer s, bool* d) -> Task<void> {
        co_await f->startConnection(s, std::string());
        *d = true;
    }(flow, server, &done));
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return done; }, std::chrono::seconds(5)));
    EXPECT_EQ(ui->alerts, (std::vector<std::string>{
                              "Connection Failed | Failed to connect to admin@devbox: A password is required to connect."}));
    EXPECT_FALSE(ui->overlay);
    EXPECT_FALSE(flow->currentSession());
}

} // namespace
} // namespace wendar
