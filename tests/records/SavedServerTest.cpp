/*
 * Tests how SavedServer parses "user@host" text, compares targets, maps authentication methods to
 * their raw strings, reads stored dictionaries (accepting, defaulting or rejecting each field) and
 * writes them back. They also test how SavedServerStore round-trips a list through a JSON-backed
 * UserDefaults file, converts older records, and rewrites the stored array only when a record
 * needed converting. Unreadable array elements must keep their place, and sorting is checked. The
 * store tests share one fixture, a temporary folder holding the defaults file that the store
 * writes through. Its storedOnDisk helper reads with a fresh UserDefaults, so assertions see the
 * file rather than memory.
 */
#include "app/session/SavedServer.h"
#include "app/servers/SavedServerStore.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace wendar {
namespace {

using Dictionary = DefaultsValue::Dictionary;
using Array = DefaultsValue::Array;
using Method = SavedServer::AuthenticationMethod;

// Known id text used wherever a test needs a fixed id. Cases compare uuidString() against it, so
// uuidString must give this upper-case spelling even when the stored text was lower-case.
const char* const someID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

// Sets only the target and name fields; id and authentication keep whatever a default-constructed
// SavedServer holds.
SavedServer server(std::string host, std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> displayName = std::nullopt) {
    SavedServer s;
    s.hostname = std::move(host);
    s.username = std::move(user);
    s.displayName = std::move(displayName);
    return s;
}

// From these cases, parseTarget trims the whole text and both parts. It splits at the first '@'
// only, so "a@b@c" gives user "a" and host "b@c". An empty user part becomes no user. An empty
// host part makes the whole trimmed text the host, so "admin@" keeps host "admin@" while still
// taking "admin" as user.
TEST(SavedServerTest, ParseTargetSplitsAtTheFirstAt) {
    using Target = SavedServer::Target;
    const std::pair<std::string, Target> cases[] = {
        {"admin@devbox", {"admin", "devbox"}},
        {"  admin  @  devbox  ", {"admin", "devbox"}},
        {"@devbox", {std::nullopt, "devbox"}},
        {"admin@", {"admin", "admin@"}},
        {"@", {std::nullopt, "@"}},
        {"a@b@c", {"a", "b@c"}},
        {"", {std::nullopt, ""}},
        {" \t\n", {std::nullopt, ""}},
        {" devbox ", {std::nullopt, "devbox"}},
    };
    for (const auto& [text, target] : cases) {
        // Streams the input between quotes, so a failing case names the text that broke it.
        EXPECT_EQ(SavedServer::parseTarget(text), target) << "'" << text << "'";
    }
}

// connectionTarget joins the fields untrimmed and adds "user@" only for a non-empty username.
// hasSameTarget ignores letter case, including non-ASCII letters such as Ä and ä, and treats an
// empty username like none. Surrounding blanks still make targets differ.
TEST(SavedServerTest, ConnectionTargetAndSameTarget) {
    EXPECT_EQ(server("devbox", "admin").connectionTarget(), "admin@devbox");
    EXPECT_EQ(server("devbox").connectionTarget(), "devbox");
    EXPECT_EQ(server("devbox", "").connectionTarget(), "devbox");
    EXPECT_EQ(server(" DevBox ", " Admin").connectionTarget(), " Admin@ DevBox ");

    EXPECT_TRUE(server("DevBox", "Admin").hasSameTarget(server("devbox", "admin")));
    EXPECT_TRUE(server("devbox").hasSameTarget(server("DEVBOX")));
    EXPECT_TRUE(server("devbox", "").hasSameTarget(server("devbox")));
    EXPECT_TRUE(server("ÄRGER").hasSameTarget(server("ärger")));
    EXPECT_FALSE(server("devbox", "admin").hasSameTarget(server("devbox")));
    EXPECT_FALSE(server("devbox ").hasSameTarget(server("devbox")));
}

// The method list has a fixed order: automatic, password, keyFile. Raw values round-trip exactly,
// and parsing is case-sensitive, so "Password" and "keyfile" both yield no method.
TEST(SavedServerTest, AuthenticationMethodsUseTheirExactRawValues) {
    EXPECT_EQ(SavedServer::allAuthenticationMethods(),
              (std::vector<Method>{Method::automatic, Method::password, Method::keyFile}));
    for (Method method : SavedServer::allAuthenticationMethods()) {
        EXPECT_EQ(SavedServer::authenticationMethod(SavedServer::rawValue(method)), method);
    }
    EXPECT_EQ(SavedServer::rawValue(Method::keyFile), "keyFile");
    EXPECT_EQ(SavedServer::authenticationMethod("Password"), std::nullopt);
    EXPECT_EQ(SavedServer::authenticationMethod("keyfile"), std::nullopt);
}

// Each case lists what fromDictionary must produce. Id text parses regardless of case. A user part
// inside "host" wins over the "username" key, and a blank user part falls back to the trimmed key.
// A blank displayName reads as none, and a host of only blanks is accepted as empty. An unknown or
// non-text authMethod discards the whole authentication for the default. A known method still
// reads the other methods' fields, and values of the wrong kind fall back to none or false.
TEST(SavedServerTest, ReadsStoredDictionaries) {
    struct Case {
        const char* what;
        Dictionary stored;
        std::optional<std::string> hostname; // none: rejected
        std::optional<std::string> username;
        std::optional<std::string> displayName;
        SavedServer::Authentication authentication;
        bool keepsID;
    };
    // The default-constructed value expected whenever authMethod is absent or unusable.
    const SavedServer::Authentication defaultAuthentication;
    const Case cases[] = {
        {"current form",
         {{"id", someID},
          {"host", "devbox"},
          {"username", "admin"},
          {"displayName", "Lab"},
          {"authMethod", "keyFile"},
          {"keyFilePath", " ~/.ssh/lab "}},
         "devbox",
         "admin",
         "Lab",
         {Method::keyFile, "~/.ssh/lab", false},
         true},
        {"lower-case id",
         {{"id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}, {"host", "devbox"}},
         "devbox",
         std::nullopt,
         std::nullopt,
         defaultAuthentication,
         true},
        {"user part wins",
         {{"host", "admin@devbox"}, {"username", "root"}},
         "devbox",
         "admin",
         std::nullopt,
         defaultAuthentication,
         false},
        {"blank user part",
         {{"host", "@devbox"}, {"username", " root "}},
         "devbox",
         "root",
         std::nullopt,
         defaultAuthentication,
         false},
        {"older record",
         {{"host", "  devbox "}, {"displayName", "  "}},
         "devbox",
         std::nullopt,
         std::nullopt,
         defaultAuthentication,
         false},
        {"empty host accepted",
         {{"host", "   "}},
         "",
         std::nullopt,
         std::nullopt,
         defaultAuthentication,
         false},
        {"wrong-case method ignores the rest",
         {{"host", "h"}, {"authMethod", "Password"}, {"rememberPassword", true}, {"keyFilePath", "/k"}},
         "h",
         std::nullopt,
         std::nullopt,
         defaultAuthentication,
         false},
        {"method not a text",
         {{"host", "h"}, {"authMethod", 1}, {"rememberPassword", true}},
         "h",
         std::nullopt,
         std::nullopt,
         defaultAuthentication,
         false},
        {"fields of other methods are read",
         {{"host", "h"}, {"authMethod", "password"}, {"rememberPassword", true}, {"keyFilePath", "/k"}},
         "h",
         std::nullopt,
         std::nullopt,
         {Method::password, "/k", true},
         false},
        {"values of the wrong kind",
         {{"id", 5},
          {"host", "h"},
          {"username", 5},
          {"displayName", true},
          {"authMethod", "password"},
          {"rememberPassword", "yes"},
          {"keyFilePath", Array{}}},
         "h",
         std::nullopt,
         std::nullopt,
         {Method::password, std::nullopt, false},
         false},
        {"unparseable id",
         {{"id", "not-a-uuid"}, {"host", "h"}},
         "h",
         std::nullopt,
         std::nullopt,
         defaultAuthentication,
         false},
        {"no host", {{"id", someID}, {"username", "admin"}}, std::nullopt, {}, {}, {}, false},
        {"host not a text", {{"host", 42}}, std::nullopt, {}, {}, {}, false},
        {"empty dictionary", {}, std::nullopt, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = SavedServer::fromDictionary(c.stored);
        // ASSERT stops the case before the dereference below when reading and expectation disagree
        // on rejection.
        ASSERT_EQ(read.has_value(), c.hostname.has_value());
        if (!read) {
            continue;
        }
        EXPECT_EQ(read->hostname, *c.hostname);
        EXPECT_EQ(read->username, c.username);
        EXPECT_EQ(read->displayName, c.displayName);
        EXPECT_EQ(read->authentication, c.authentication);
        // keepsID is true only when the stored id text parsed; every other case must have been
        // given a different, fresh id.
        EXPECT_EQ(read->id.uuidString() == someID, c.keepsID);
    }
    // Without a readable id every reading makes a new one.
    const Dictionary noID{{"host", "h"}};
    EXPECT_NE(SavedServer::fromDictionary(noID)->id, SavedServer::fromDictionary(noID)->id);
}

// dictionaryRepresentation always writes id, host and authMethod. It writes username only when
// non-empty and displayName only when set. keyFilePath goes out only for keyFile and
// rememberPassword only for password, so "/unused" and the keyFile's remember flag are both
// dropped.
TEST(SavedServerTest, WritesOnlyTheKeysItsMethodUses) {
    SavedServer keyFile = server("devbox");
    keyFile.id = *UUID::parse(someID);
    keyFile.authentication = {Method::keyFile, "~/.ssh/lab", true};
    EXPECT_EQ(
        keyFile.dictionaryRepresentation(),
        (Dictionary{
            {"id", someID}, {"host", "devbox"}, {"authMethod", "keyFile"}, {"keyFilePath", "~/.ssh/lab"}}));

    SavedServer password = server("devbox", "admin", "Lab");
    password.id = *UUID::parse(someID);
    password.authentication = {Method::password, "/unused", false};
    EXPECT_EQ(password.dictionaryRepresentation(), (Dictionary{{"id", someID},
                                                               {"host", "devbox"},
                                                               {"username", "admin"},
                                                               {"displayName", "Lab"},
                                                               {"authMethod", "password"},
                                                               {"rememberPassword", false}}));

    SavedServer automatic = server("devbox", "");
    automatic.id = *UUID::parse(someID);
    EXPECT_EQ(automatic.dictionaryRepresentation(),
              (Dictionary{{"id", someID}, {"host", "devbox"}, {"authMethod", "automatic"}}));

    // Writing, reading and writing again must give the same dictionary, so nothing written is lost
    // or altered on reading.
    for (const SavedServer& s : {keyFile, password}) {
        EXPECT_EQ(SavedServer::fromDictionary(s.dictionaryRepresentation())->dictionaryRepresentation(),
                  s.dictionaryRepresentation());
    }
}

// Members initialise in declaration order, which this chain relies on: the folder, then the file
// path inside it, then defaults over that file, then the store over defaults.
class SavedServerStoreTest : public ::testing::Test {
protected:
    test::TemporaryDirectory folder{"wendar-servers-"};
    std::filesystem::path file = std::filesystem::path(folder.path()) / "defaults.json";
    UserDefaults defaults{UserDefaults::FileLocation{file}};
    SavedServerStore store{defaults};

    // The stored array as a fresh reader of the file sees it.
    std::optional<Array> storedOnDisk() {
        // Flushes pending changes first; without it the fresh reader below would see an older
        // file.
        defaults.synchronize();
        return UserDefaults(UserDefaults::FileLocation{file}).array(SavedServerStore::savedServersKey);
    }
};

// Store a then b, reload through a separate UserDefaults and store, and expect the loaded list
// sorted.
TEST_F(SavedServerStoreTest, ServersSurviveAReloadFromDisk) {
    SavedServer a = server("devbox", "admin", "Lab");
    a.authentication = {Method::password, std::nullopt, true};
    SavedServer b = server("build.example.com");
    b.authentication = {Method::keyFile, "~/.ssh/ci", false};
    store.saveServers({a, b});

    ASSERT_TRUE(defaults.synchronize());
    UserDefaults reloaded(UserDefaults::FileLocation{file});
    SavedServerStore other(reloaded);
    EXPECT_EQ(other.loadServers(), (std::vector<SavedServer>{b, a})); // sorted: "build..." before "lab"
    // Nothing needed converting, so nothing was rewritten.
    EXPECT_EQ(storedOnDisk(), (Array{a.dictionaryRepresentation(), b.dictionaryRepresentation()}));
}

// Loading older records yields converted servers and writes the converted dictionaries back, each
// with the id handed out during conversion and authMethod "automatic".
TEST_F(SavedServerStoreTest, OlderRecordsAreConvertedAndSavedOnce) {
    defaults.set(Array{Dictionary{{"host", "admin@devbox"}, {"username", "root"}},
                       Dictionary{{"host", "  devbox2 "}, {"displayName", "Second"}}},
                 SavedServerStore::savedServersKey);
    const auto first = store.loadServers();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].hostname, "devbox");
    EXPECT_EQ(first[0].username, "admin");
    EXPECT_EQ(first[1].hostname, "devbox2");

    const auto stored = storedOnDisk();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    // Index 0 on disk is still the first stored element; conversion keeps the array's order.
    const auto& converted = *(*stored)[0].getIf<Dictionary>();
    EXPECT_EQ(converted.at("host"), DefaultsValue("devbox"));
    EXPECT_EQ(converted.at("username"), DefaultsValue("admin"));
    EXPECT_EQ(converted.at("authMethod"), DefaultsValue("automatic"));
    EXPECT_EQ(converted.at("id"), DefaultsValue(first[0].id.uuidString()));

    // The ids given at conversion stay from now on.
    EXPECT_EQ(SavedServerStore(defaults).loadServers(), first);
}

// The stored array is rewritten only for a missing id or authMethod key, a host needing trimming,
// or a user part inside the host. The hostless second dictionary is then dropped; otherwise the
// array stays exactly as set, hostless entry included.
TEST_F(SavedServerStoreTest, WhatMarksTheListForSaving) {
    struct Case {
        const char* what;
        Dictionary stored;
        bool rewritten;
    };
    const Case cases[] = {
        {"current form", {{"id", someID}, {"host", "h"}, {"authMethod", "automatic"}}, false},
        {"no id", {{"host", "h"}, {"authMethod", "automatic"}}, true},
        {"no authMethod", {{"id", someID}, {"host", "h"}}, true},
        {"blank around host", {{"id", someID}, {"host", "h "}, {"authMethod", "automatic"}}, true},
        {"user from host", {{"id", someID}, {"host", "u@h"}, {"authMethod", "automatic"}}, true},
        // Present keys do not mark, whatever their values.
        {"unparseable id", {{"id", "nope"}, {"host", "h"}, {"authMethod", "automatic"}}, false},
        {"wrong-case method", {{"id", someID}, {"host", "h"}, {"authMethod", "Password"}}, false},
        {"username key kept",
         {{"id", someID}, {"host", "h"}, {"username", " u "}, {"authMethod", "automatic"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is paired with a dictionary that has no host, so every load yields exactly one
        // server.
        const Array original{c.stored, Dictionary{{"displayName", "no host here"}}};
        // Replaces the previous case's array; the same fixture carries over between cases.
        defaults.set(original, SavedServerStore::savedServersKey);
        EXPECT_EQ(store.loadServers().size(), 1u);
        const auto stored = storedOnDisk();
        if (c.rewritten) {
            // Rewritten without the dictionary that gave no record.
            ASSERT_EQ(stored->size(), 1u);
        } else {
            EXPECT_EQ(stored, original);
        }
    }
}

// Non-dictionary elements survive both the conversion rewrite and a later save, keeping their
// positions relative to the records.
TEST_F(SavedServerStoreTest, AnElementThatIsNoDictionaryCostsOnlyItself) {
    const Dictionary good{{"id", someID}, {"host", "devbox"}, {"authMethod", "automatic"}};
    const Dictionary old{{"host", "old@box"}};
    const Array original{good, "stray text", old, 42};
    defaults.set(original, SavedServerStore::savedServersKey);

    const auto servers = store.loadServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].hostname, "devbox");
    // The converted record splits "old@box" into user "old" and host "box", so the joined target
    // reads the same.
    EXPECT_EQ(servers[1].connectionTarget(), "old@box");

    // The conversion was saved and kept the elements it could not read.
    auto stored = storedOnDisk();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 4u);
    EXPECT_EQ((*stored)[0], DefaultsValue(good));
    EXPECT_EQ((*(*stored)[1].getIf<Dictionary>()).at("host"), DefaultsValue("box"));
    EXPECT_EQ((*stored)[2], DefaultsValue("stray text"));
    EXPECT_EQ((*stored)[3], DefaultsValue(42));

    // A later save of the list (the user removed a server) keeps them too.
    ASSERT_EQ(servers[1].hostname, "box");
    store.saveServers({servers[1]});
    stored = storedOnDisk();
    EXPECT_EQ(stored, (Array{servers[1].dictionaryRepresentation(), "stray text", 42}));
}

// With no list stored, loading returns nothing and creates no file. A dictionary stored under the
// key instead of an array also reads as empty and is left as it was.
TEST_F(SavedServerStoreTest, NoListReadsAsEmptyAndWritesNothing) {
    EXPECT_TRUE(store.loadServers().empty());
    EXPECT_FALSE(std::filesystem::exists(file));

    defaults.set(Dictionary{{"host", "devbox"}}, SavedServerStore::savedServersKey);
    EXPECT_TRUE(store.loadServers().empty());
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(UserDefaults::FileLocation{file}).dictionary(SavedServerStore::savedServersKey),
              (Dictionary{{"host", "devbox"}}));
}

// Sort key is the display name when set, otherwise the connection target, compared without letter
// case. Equal keys fall back to the target, so "Lab"/alpha precedes "lab"/zeta. Canonically equal
// spellings count as equal and keep their input order. In this expected order both "école"
// spellings come after "Zulu".
TEST_F(SavedServerStoreTest, SortsByNameThenTargetStably) {
    std::vector<SavedServer> servers = {
        server("zeta", std::nullopt, "lab"),  // key "lab", target "zeta"
        server("alpha", std::nullopt, "Lab"), // key "lab", target "alpha"
        server("Beta"),                       // key "beta"
        server("e\u0301cole"),                // canonically equal to the next one
        server("\u00E9cole", "root"),         // key "root@école"
        server("\u00E9cole"),                 // same keys as the fourth: stays after it
        server("Zulu"),
    };
    // Marks the decomposed "école" so the check below can tell it apart from the precomposed one
    // after sorting.
    servers[3].id = *UUID::parse(someID);
    std::vector<SavedServer> sorted = servers;
    SavedServerStore::sortServers(sorted);
    std::vector<std::string> order;
    for (const auto& s : sorted) {
        // Labels each entry by display name or, lacking one, its target.
        order.push_back(s.displayName.value_or(s.connectionTarget()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Beta", "Lab", "lab", "root@\u00E9cole", "Zulu", "e\u0301cole",
                                               "\u00E9cole"}));
    // Index 5 must still hold the entry that came first of the two equal ones, which shows the
    // sort is stable.
    EXPECT_EQ(sorted[5].id, servers[3].id);
}

} // namespace
} // namespace wendar
