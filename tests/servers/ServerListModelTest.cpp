/*
 * Checks ServerListModel, which keeps the saved servers in UserDefaults and sends their password
 * changes to a keyring on the main dispatch queue. Passwords that are not remembered are held in
 * memory only. Adding a server whose id or connection target matches an existing entry replaces
 * that entry. Removing a server drops its keyring item, its in-memory password and its cached
 * bundles through the shared KestroframeCacheManager, then reports which row to select next.
 * Keyring writes run asynchronously, so tests settle them before reading the keyring double.
 */
#include "app/servers/ServerListModel.h"

#include "kestroframe/KestroframeCacheManager.h"
#include "tests/servers/InMemoryPasswords.h"
#include "tests/support/TemporaryDirectory.h"

#include "platform/dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

namespace wendar {
namespace {

using Method = SavedServer::AuthenticationMethod;

// Records each server id whose bundles are removed, in call order.
class RecordingCacheManager : public KestroframeCacheManager {
public:
    void removeAllBundles(const std::string& forServerID) override { removed.push_back(forServerID); }
    std::vector<std::string> removed;
};

class ServerListModelTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so folder, defaults and passwords exist before list
    // uses them. The cache is installed as shared only once every member is built.
    ServerListModelTest() : defaults(UserDefaults::FileLocation{folder.file("defaults.json")}), list(defaults, passwords) {
        KestroframeCacheManager::setShared(cache);
    }
    ~ServerListModelTest() override {
        // The keyring double's calls run on this fixture's members: none may outlive them.
        DispatchQueue::runMainUntil([&] { return list.pendingKeyringWrites() == 0; });
        // Clears the shared manager so that no later test reaches this fixture's cache.
        KestroframeCacheManager::setShared(nullptr);
    }

    static SavedServer server(std::string host, Method method = Method::automatic, bool remembers = false) {
        SavedServer s;
        s.hostname = std::move(host);
        s.authentication.method = method;
        s.authentication.remembersPassword = remembers;
        return s;
    }
    // Reads back through a fresh model on the same defaults, so the hosts are what was written,
    // not what the in-memory list holds.
    std::vector<std::string> storedHosts() {
        ServerListModel reread(defaults, passwords);
        reread.loadServers();
        std::vector<std::string> hosts;
        for (const auto& s : reread.servers()) {
            hosts.push_back(s.connectionTarget());
        }
        return hosts;
    }

    // Lets the list's keyring writes reach the keyring.
    void settle() {
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return list.pendingKeyringWrites() == 0; }));
    }

    test::TemporaryDirectory folder;
    UserDefaults defaults;
    test::InMemoryPasswords passwords;
    ServerListModel list;
    std::shared_ptr<RecordingCacheManager> cache = std::make_shared<RecordingCacheManager>();
};

TEST_F(ServerListModelTest, UpdateReplacesBySameIDOrSameTargetAndSaves) {
    SavedServer a = list.updateServer(server("alpha"), std::nullopt);
    SavedServer again = server("ALPHA");
    again.displayName = "Lab";
    // "ALPHA" matches "alpha" regardless of case, so it replaces that entry and keeps its id. The
    // stored host becomes "ALPHA".
    const SavedServer stored = list.updateServer(again, std::nullopt);
    EXPECT_EQ(stored.id, a.id) << "a server added again keeps the entry's id";
    ASSERT_EQ(list.servers().size(), 1u);
    EXPECT_EQ(list.servers()[0].displayName, "Lab");
    list.updateServer(server("beta"), std::nullopt);
    list.updateServer(server("Aardvark"), std::nullopt);
    // After reload the rows sort by their shown names, ignoring case: Aardvark, beta, then Lab, so
    // Lab's row index is 2.
    EXPECT_EQ(storedHosts(), (std::vector<std::string>{"Aardvark", "beta", "ALPHA"})) << "stored sorted on reload";
    EXPECT_EQ(list.reloadAndSelect(a.id), 2u) << "aardvark, beta, lab";
}

TEST_F(ServerListModelTest, PasswordChoicesReachKeyringAndMemory) {
    std::vector<std::string> errors;
    list.onPasswordStoreError = [&](const std::string& text) { errors.push_back(text); };
    SavedServer s = list.updateServer(server("devbox", Method::password, true), "pw1");
    settle();
    EXPECT_EQ(passwords.items[s.id.uuidString()], "pw1");
    // A missing password leaves the keyring item untouched.
    list.updateServer(s, std::nullopt);
    settle();
    EXPECT_EQ(passwords.items[s.id.uuidString()], "pw1") << "no new password leaves the item alone";

    s.authentication.remembersPassword = false;
    // With remembering off, the keyring item is deleted and the typed password is kept in memory
    // under the server id.
    list.updateServer(s, "typed");
    settle();
    EXPECT_EQ(passwords.items.count(s.id.uuidString()), 0u);
    EXPECT_EQ(list.transientPasswords()[s.id], "typed");

    s.authentication.method = Method::keyFile;
    s.authentication.keyFilePath = "/k";
    // Switching away from password authentication forgets the in-memory password.
    list.updateServer(s, std::nullopt);
    settle();
    EXPECT_EQ(list.transientPasswords().count(s.id), 0u);

    // From here on the double fails. The failure is reported once through onPasswordStoreError,
    // and the record is still saved.
    passwords.fails = true;
    s.authentication = {Method::password, std::nullopt, true};
    list.updateServer(s, "pw2");
    settle();
    EXPECT_EQ(errors, (std::vector<std::string>{"Keyring error (-25293)"}));
    EXPECT_TRUE(storedHosts() == std::vector<std::string>{"devbox"}) << "the change is saved all the same";
    EXPECT_TRUE(errors.size() == 1);
}

TEST_F(ServerListModelTest, RemovalSelectsNeighbourAndDropsEverything) {
    // a is kept in the keyring, b has no password, and c's "pc" is held only in memory. Sorted,
    // the rows are a, b, c.
    SavedServer a = list.updateServer(server("a", Method::password, true), "pa");
    SavedServer b = list.updateServer(server("b"), std::nullopt);
    SavedServer c = list.updateServer(server("c", Method::password), "pc");
    list.reloadAndSelect(a.id);
    // Removing the last of three rows (index 2) selects the new last row, index 1.
    EXPECT_EQ(list.removeServer(c), 1u) << "the last row goes: the new last is selected";
    EXPECT_EQ(list.transientPasswords().count(c.id), 0u);
    EXPECT_EQ(list.removeServer(a), 0u) << "the first row goes: the new first is selected";
    settle();
    EXPECT_EQ(passwords.items.count(a.id.uuidString()), 0u);
    passwords.fails = true;
    // Once the list is empty, nothing is selected. A second removal of b also returns nothing.
    EXPECT_EQ(list.removeServer(b), std::nullopt) << "a failing keyring does not stop the removal";
    settle();
    EXPECT_TRUE(list.servers().empty());
    EXPECT_TRUE(storedHosts().empty());
    // Bundles are removed for every removed server, in removal order, even while the keyring
    // fails.
    EXPECT_EQ(cache->removed, (std::vector<std::string>{c.id.uuidString(), a.id.uuidString(), b.id.uuidString()}));
    EXPECT_EQ(list.removeServer(b), std::nullopt);
}

TEST_F(ServerListModelTest, RowTexts) {
    SavedServer s = server("devbox", Method::password, true);
    s.username = "admin";
    // Without a display name, the row shows user@host and has no detail line. The removal title
    // uses the bare hostname.
    EXPECT_EQ(ServerListModel::rowName(s), "admin@devbox");
    EXPECT_EQ(ServerListModel::rowDetail(s), "");
    EXPECT_EQ(ServerListModel::rowAccessory(s), "Password (Keyring)");
    EXPECT_EQ(ServerListModel::removalTitle(s), "Delete \"devbox\"?");
    s.displayName = "Lab";
    EXPECT_EQ(ServerListModel::rowName(s), "Lab");
    EXPECT_EQ(ServerListModel::rowDetail(s), "admin@devbox");
    EXPECT_EQ(ServerListModel::removalTitle(s), "Delete \"Lab\"?");
    const std::pair<Method, const char*> accessories[] = {
        {Method::automatic, "~/.ssh/config"}, {Method::keyFile, "Private Key"}};
    for (const auto& [method, text] : accessories) {
        s.authentication.method = method;
        EXPECT_EQ(ServerListModel::rowAccessory(s), text);
    }
    s.authentication = {Method::password, std::nullopt, false};
    // The "(Keyring)" suffix appears only when the password is remembered.
    EXPECT_EQ(ServerListModel::rowAccessory(s), "Password");
}

} // namespace
} // namespace wendar
