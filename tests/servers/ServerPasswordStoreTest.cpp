// Saved servers' passwords in a real Secret Service: gnome-keyring on a private
// bus with its keyrings in a temporary folder, never the user's own keyring.

#include "tests/support/GnomeKeyringDaemon.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/servers/KeyringServerPasswords.h"
#include "app/servers/ServerListModel.h"
#include "app/servers/ServerPasswordStore.h"
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <functional>

using namespace wendar;
using namespace wendar::test;
using namespace std::chrono_literals;

namespace {

SavedServer makeServer(std::optional<std::string> username, std::string hostname) {
    SavedServer server;
    server.username = std::move(username);
    server.hostname = std::move(hostname);
    server.authentication.method = SavedServer::AuthenticationMethod::password;
    server.authentication.remembersPassword = true;
    return server;
}

class ServerPasswordStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new PrivateSessionBus();
        // Throws when the service never comes up on the bus.
        ASSERT_NO_THROW(keyring = new GnomeKeyringDaemon());
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
        // The private bus goes before the process ends; that must not end it.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_object_unref(connection);
    }
    static void TearDownTestSuite() {
        delete keyring;
        delete bus;
    }

    static inline PrivateSessionBus* bus = nullptr;
    static inline GnomeKeyringDaemon* keyring = nullptr;
};

} // namespace

TEST_F(ServerPasswordStoreTest, SavesFindsReadsUpdatesAndDeletesOneItemPerServer) {
    const SavedServer server = makeServer("deploy", "build.example.test");
    const auto query = ServerPasswordStore::baseQuery(server, "deploy");
    EXPECT_EQ(query.service, "dev.zorvane.savedserver." + server.id.uuidString());

    // Nothing stored yet: no password, no item, and deleting succeeds.
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), std::nullopt);
    EXPECT_FALSE(blockOn(ServerPasswordStore::hasPassword(query)));
    EXPECT_NO_THROW(blockOn(ServerPasswordStore::deletePassword(server)));

    blockOn(ServerPasswordStore::savePassword("first secret", server));
    EXPECT_TRUE(blockOn(ServerPasswordStore::hasPassword(query)));
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), "first secret");

    blockOn(ServerPasswordStore::savePassword("second secret", server));
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), "second secret");
    // Still one item, labelled as at creation.
    static const SecretSchema byService = {"dev.zorvane.Wendar.GenericPassword", SECRET_SCHEMA_NONE,
                                           {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                           0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&byService, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               query.service.c_str(), nullptr);
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(g_list_length(items), 1u);
    gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(items->data));
    EXPECT_STREQ(label, "Wendar Server Password");
    g_free(label);
    g_list_free_full(items, g_object_unref);

    blockOn(ServerPasswordStore::deletePassword(server));
    EXPECT_FALSE(blockOn(ServerPasswordStore::hasPassword(query)));
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), std::nullopt);
}

TEST_F(ServerPasswordStoreTest, TheAccountIsTheUserNameElseTheHostName) {
    SavedServer server = makeServer(std::nullopt, "alias.example.test");
    blockOn(ServerPasswordStore::savePassword("", server)); // an empty password is an empty item, not none
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), "");
    EXPECT_TRUE(blockOn(ServerPasswordStore::hasPassword(ServerPasswordStore::baseQuery(server, "alias.example.test"))));

    // Same id, now with a user name: the item under the old account is neither found nor deleted.
    SavedServer renamed = server;
    renamed.username = "ops";
    EXPECT_EQ(blockOn(ServerPasswordStore::password(renamed)), std::nullopt);
    blockOn(ServerPasswordStore::deletePassword(renamed));
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), "");
    blockOn(ServerPasswordStore::deletePassword(server));
}

TEST_F(ServerPasswordStoreTest, DataThatIsNotTextReadsAsNoPassword) {
    const SavedServer server = makeServer("deploy", "binary.example.test");
    const auto query = ServerPasswordStore::baseQuery(server, "deploy");
    ASSERT_EQ(blockOn(Keychain::add(query.service, query.account, "Wendar Server Password", {0xff, 0xfe, 0x41})).status,
              Keychain::success);
    EXPECT_TRUE(blockOn(ServerPasswordStore::hasPassword(query)));
    EXPECT_EQ(blockOn(ServerPasswordStore::password(server)), std::nullopt);
    blockOn(ServerPasswordStore::deletePassword(server));
}

TEST_F(ServerPasswordStoreTest, OperationsWaitWithoutHoldingTheMainQueueAndKeepTheirOrder) {
    const SavedServer server = makeServer("deploy", "order.example.test");
    std::vector<std::string> steps;
    std::optional<std::string> readBack = "unread";
    bool finished = false;
    auto save = [&]() -> Task<void> {
        co_await ServerPasswordStore::savePassword("secret", server);
        steps.push_back("saved");
    };
    auto remove = [&]() -> Task<void> {
        co_await ServerPasswordStore::deletePassword(server);
        steps.push_back("deleted");
    };
    auto read = [&]() -> Task<void> {
        readBack = co_await ServerPasswordStore::password(server);
        steps.push_back("read");
        finished = true;
    };
    // Started together: the save's lookup and store must not let the delete in between.
    spawn(save());
    spawn(remove());
    spawn(read());
    bool mainQueueRanMeanwhile = false;
    DispatchQueue::main().async([&] { mainQueueRanMeanwhile = steps.empty(); });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return finished; }));
    EXPECT_TRUE(mainQueueRanMeanwhile) << "the main queue went on while the keyring answered";
    EXPECT_EQ(steps, (std::vector<std::string>{"saved", "deleted", "read"}));
    EXPECT_EQ(readBack, std::nullopt) << "the delete came after the save";
    EXPECT_FALSE(blockOn(ServerPasswordStore::hasPassword(ServerPasswordStore::baseQuery(server, "deploy"))));
}

namespace {

// The secret stored for the server's id under this account, as any reader of
// the keyring finds it; none when there is no item.
std::optional<std::string> storedUnder(const SavedServer& server, const std::string& account) {
    const auto query = ServerPasswordStore::baseQuery(server, account);
    const Keychain::Result result = blockOn(Keychain::copyMatching(query.service, query.account, true));
    if (result.status == Keychain::itemNotFound || !result.data) {
        return std::nullopt;
    }
    EXPECT_EQ(result.status, Keychain::success);
    return std::string(result.data->begin(), result.data->end());
}

} // namespace

// An edit of a saved server goes through the list as the sheet's Save does.
// The keyring item is found by the user name, else the host name: an edit that
// changes that account takes the remembered password along (it must not stay
// where no lookup finds it, while the sheet shows it as stored), and what the
// edit says to forget is forgotten under both accounts.
TEST_F(ServerPasswordStoreTest, AnEditThatChangesTheAccountTakesThePasswordAlong) {
    using Method = SavedServer::AuthenticationMethod;
    struct Row {
        const char* edit;
        std::optional<std::string> userBefore;
        std::function<void(SavedServer&)> change;
        std::optional<std::string> typed;     // the password the sheet hands over
        bool storedBefore = true;             // the keyring held "kept secret" under the old account
        std::optional<std::string> oldItem;   // afterwards, under the old account
        std::optional<std::string> newItem;   // afterwards, under the new account
        std::optional<std::string> inMemory;  // the list's password for one attempt
    };
    const std::string kept = "kept secret";
    const Row rows[] = {
        {"host changed, password left masked", std::nullopt,
         [](SavedServer& s) { s.hostname = "new.example.test"; }, std::nullopt, true, std::nullopt, kept, std::nullopt},
        {"user name added", std::nullopt, [](SavedServer& s) { s.username = "ops"; }, std::nullopt, true,
         std::nullopt, kept, std::nullopt},
        {"user name's case changed", std::string("Ops"), [](SavedServer& s) { s.username = "ops"; }, std::nullopt,
         true, std::nullopt, kept, std::nullopt},
        {"host changed, a new password typed", std::nullopt,
         [](SavedServer& s) { s.hostname = "new.example.test"; }, std::string("typed anew"), true, std::nullopt,
         std::string("typed anew"), std::nullopt},
        {"host changed, remembering turned off", std::nullopt,
         [](SavedServer& s) {
             s.hostname = "new.example.test";
             s.authentication.remembersPassword = false;
         },
         std::string("for one attempt"), true, std::nullopt, std::nullopt, std::string("for one attempt")},
        {"host changed, a key file instead", std::nullopt,
         [](SavedServer& s) {
             s.hostname = "new.example.test";
             s.authentication = {Method::keyFile, std::string("/keys/id"), false};
         },
         std::nullopt, true, std::nullopt, std::nullopt, std::nullopt},
        {"host changed, nothing was stored", std::nullopt,
         [](SavedServer& s) { s.hostname = "new.example.test"; }, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
        // The account stays the same: the item stays where it is.
        {"display name changed", std::nullopt, [](SavedServer& s) { s.displayName = "Lab"; }, std::nullopt, true,
         kept, kept, std::nullopt},
        {"host changed under a user name", std::string("ops"),
         [](SavedServer& s) { s.hostname = "new.example.test"; }, std::nullopt, true, kept, kept, std::nullopt},
    };
    TemporaryDirectory folder;
    UserDefaults defaults(UserDefaults::FileLocation{folder.file("defaults.json")});
    KeyringServerPasswords passwords;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.edit);
        ServerListModel list(defaults, passwords);
        std::vector<std::string> errors;
        list.onPasswordStoreError = [&](const std::string& text) { errors.push_back(text); };
        const SavedServer before = list.updateServer(makeServer(row.userBefore, "old.example.test"), std::nullopt);
        if (row.storedBefore) {
            blockOn(ServerPasswordStore::savePassword(kept, before));
        }
        SavedServer after = before;
        row.change(after);

        list.updateServer(after, row.typed);
        // Connect right after Save: the read waits for the list's keyring work.
        std::optional<std::optional<std::string>> readAtOnce;
        spawn([](SavedServer server, std::optional<std::optional<std::string>>& read) -> Task<void> {
            read = co_await ServerPasswordStore::password(server);
        }(after, readAtOnce));
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return list.pendingKeyringWrites() == 0 && readAtOnce; }));

        EXPECT_EQ(errors, std::vector<std::string>{});
        EXPECT_EQ(storedUnder(before, ServerPasswordStore::account(before)), row.oldItem);
        EXPECT_EQ(storedUnder(after, ServerPasswordStore::account(after)), row.newItem);
        EXPECT_EQ(*readAtOnce, row.newItem);
        const auto typed = list.transientPasswords().find(after.id);
        EXPECT_EQ(typed == list.transientPasswords().end() ? std::nullopt : std::optional(typed->second), row.inMemory);
        blockOn(ServerPasswordStore::deletePassword(before));
        blockOn(ServerPasswordStore::deletePassword(after));
    }
}

// A server added again under another letter case of its user name takes the
// entry's id (the same server): the password typed in the sheet is stored under
// the new account, and the old item goes.
TEST_F(ServerPasswordStoreTest, AServerAddedAgainUnderAnotherCaseLeavesNoOldItem) {
    TemporaryDirectory folder;
    UserDefaults defaults(UserDefaults::FileLocation{folder.file("defaults.json")});
    KeyringServerPasswords passwords;
    ServerListModel list(defaults, passwords);
    const SavedServer first = list.updateServer(makeServer("Ops", "devbox.example.test"), std::string("first"));
    const SavedServer again = list.updateServer(makeServer("ops", "devbox.example.test"), std::string("second"));
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return list.pendingKeyringWrites() == 0; }));
    ASSERT_EQ(again.id, first.id);
    EXPECT_EQ(storedUnder(again, "ops"), "second");
    EXPECT_EQ(storedUnder(again, "Ops"), std::nullopt);
    blockOn(ServerPasswordStore::deletePassword(again));
}

// The move on its own: the bytes as stored (text or not) go to the new account
// and the old item goes; with nothing stored, or the same account, nothing changes.
TEST_F(ServerPasswordStoreTest, AMoveWritesTheNewItemAndDeletesTheOld) {
    const SavedServer from = makeServer(std::nullopt, "move-from.example.test");
    SavedServer to = from;
    to.hostname = "move-to.example.test";
    blockOn(ServerPasswordStore::movePassword(from, to));
    EXPECT_EQ(storedUnder(to, "move-to.example.test"), std::nullopt);

    const auto query = ServerPasswordStore::baseQuery(from, "move-from.example.test");
    ASSERT_EQ(blockOn(Keychain::add(query.service, query.account, "Wendar Server Password", {0xff, 0x41})).status,
              Keychain::success);
    blockOn(ServerPasswordStore::movePassword(from, to));
    EXPECT_EQ(storedUnder(to, "move-to.example.test"), std::string("\xff\x41"));
    EXPECT_EQ(storedUnder(from, "move-from.example.test"), std::nullopt);

    blockOn(ServerPasswordStore::savePassword("updated", to));
    blockOn(ServerPasswordStore::movePassword(to, to));
    EXPECT_EQ(blockOn(ServerPasswordStore::password(to)), "updated");
    blockOn(ServerPasswordStore::deletePassword(to));
}

TEST(ServerPasswordStoreErrorTest, TextIsTheKeyringsMessageElseTheStatus) {
    EXPECT_STREQ(ServerPasswordStoreError(-25308, std::string("Cannot create an item in a locked collection")).what(),
                 "Cannot create an item in a locked collection");
    EXPECT_STREQ(ServerPasswordStoreError(-25291, std::nullopt).what(), "Keyring error (-25291)");
    EXPECT_EQ(ServerPasswordStoreError(-25291, std::nullopt).keychain(), -25291);
    EXPECT_EQ(describeError(ServerPasswordStoreError(-25291, std::nullopt)), "keychain(status: -25291)");
}
