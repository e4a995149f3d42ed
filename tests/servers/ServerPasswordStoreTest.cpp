// Saved servers' passwords in a real Secret Service: gnome-keyring on a private
// bus with its keyrings in a temporary folder, never the user's own keyring.

#include "tests/support/GnomeKeyringDaemon.h"
#include "tests/support/PrivateSessionBus.h"

#include "app/servers/ServerPasswordStore.h"
#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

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

TEST(ServerPasswordStoreErrorTest, TextIsTheKeyringsMessageElseTheStatus) {
    EXPECT_STREQ(ServerPasswordStoreError(-25308, std::string("Cannot create an item in a locked collection")).what(),
                 "Cannot create an item in a locked collection");
    EXPECT_STREQ(ServerPasswordStoreError(-25291, std::nullopt).what(), "Keyring error (-25291)");
    EXPECT_EQ(ServerPasswordStoreError(-25291, std::nullopt).keychain(), -25291);
    EXPECT_EQ(describeError(ServerPasswordStoreError(-25291, std::nullopt)), "keychain(status: -25291)");
}
