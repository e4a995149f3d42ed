/*
 * Tests the session's value records: endpoints, port-forward history entries, hosted apps, backend
 * status and agent states, repository sources and log snapshots. For each it checks equality,
 * hashing, ordering and text forms, and for history entries the JSON coding too. fullEntry sets
 * every optional member and bareEntry none, and the equality and JSON tests use the two as
 * opposite ends. Decoding is strict: a damaged member throws RecordDecodingError. Optional members
 * that are absent or null read as none, and unknown members are ignored.
 */
#include "app/session/BrowserSessionRecords.h"
#include "app/session/RecordJSONCoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <unordered_set>

namespace wendar {
namespace {

using json = nlohmann::json;
using Endpoint = BrowserSessionRemoteEndpoint;
using Entry = BrowserSessionPortForwardHistoryEntry;
using Status = BrowserSessionAppBackendStatus;
using State = BrowserSessionAppBackendStatus::State;
using AgentState = BrowserSessionKestroAgentState;

// 2024-12-01 00:00:00.25 UTC.
const Date someTime{std::chrono::microseconds(1733011200250000LL)};
// The value lastUsed must hold in JSON for someTime: its seconds less the fixed offset written
// here.
const double someTimeSinceReferenceDate = 1733011200.25 - 978307200.0;

// Sets every member. The favicon bytes include 0 and 255.
Entry fullEntry() {
    Entry entry;
    entry.endpoint = {"localhost", 3000};
    entry.localPort = 52000;
    entry.lastUsed = someTime;
    entry.faviconData = Bytes{0x89, 'P', 'N', 'G', 0, 255};
    entry.faviconSource = BrowserSessionFaviconSource::startPage;
    entry.title = "My app";
    entry.titleSource = BrowserSessionTitleSource::user;
    entry.backendIdentifier = "dev.example.notes";
    return entry;
}

// Required members only; an empty host is allowed.
Entry bareEntry() {
    Entry entry;
    entry.endpoint = {"", 8080};
    entry.localPort = 8080;
    entry.lastUsed = someTime;
    return entry;
}

TEST(RecordsTest, EndpointTextFormPutsTheColonBeforeThePort) {
    // Host and port are joined by one colon with no brackets, so "::1" gives "::1:22", and a
    // negative port is printed as is.
    const std::pair<Endpoint, std::string> cases[] = {
        {{"localhost", 3000}, "localhost:3000"},
        {{"", 8080}, ":8080"},
        {{"::1", 22}, "::1:22"},
        {{"host", -1}, "host:-1"},
    };
    for (const auto& [endpoint, text] : cases) {
        EXPECT_EQ(endpoint.description(), text);
    }
}

TEST(RecordsTest, EndpointsKeyMapsSetsAndHashes) {
    // Ordering is by host, then port, so {"a",1} comes before {"a",2} and {"b",1}.
    std::map<Endpoint, int> mappings{{{"b", 1}, 1}, {{"a", 2}, 2}, {{"a", 1}, 3}};
    EXPECT_EQ(mappings.begin()->first, (Endpoint{"a", 1}));
    std::set<Endpoint> pending{{"a", 1}, {"a", 1}};
    EXPECT_EQ(pending.size(), 1u);
    // Four inserts make three elements: the repeated pair collapses, and the empty host is
    // distinct.
    std::unordered_set<Endpoint> hashed{{"a", 1}, {"a", 1}, {"a", 2}, {"", 1}};
    EXPECT_EQ(hashed.size(), 3u);
}

TEST(RecordsTest, EqualityCoversEveryFieldOfTheComparedRecords) {
    // History entries: each field on its own makes a difference.
    const Entry base = fullEntry();
    // Eight copies, each differing from base in exactly one member. All must compare unequal, so
    // equality covers every member, while equal entries hash alike.
    std::vector<Entry> variants(8, base);
    variants[0].endpoint.port = 3001;
    variants[1].localPort = 1;
    variants[2].lastUsed += std::chrono::microseconds(1);
    variants[3].faviconData = Bytes{0x89, 'P', 'N', 'G', 0, 254};
    variants[4].faviconSource = BrowserSessionFaviconSource::addressBar;
    // A change in letter case alone makes entries unequal.
    variants[5].title = "My App";
    variants[6].titleSource = std::nullopt;
    variants[7].backendIdentifier = std::nullopt;
    EXPECT_EQ(base, fullEntry());
    EXPECT_EQ(std::hash<Entry>()(base), std::hash<Entry>()(fullEntry()));
    for (size_t i = 0; i < variants.size(); ++i) {
        EXPECT_NE(variants[i], base) << i;
    }

    const BrowserSessionHostedWebApp app{
        "dev.example.notes", 8000, "Notes", Bytes{1, 2}, {"127.0.0.1", 8000}};
    auto otherIcon = app;
    otherIcon.iconData = Bytes{1, 3};
    EXPECT_NE(otherIcon, app);
    EXPECT_EQ(std::hash<BrowserSessionHostedWebApp>()(app),
              std::hash<BrowserSessionHostedWebApp>()(BrowserSessionHostedWebApp(app)));

    Status status{"dev.example.notes", "Notes", State::stopped(), 1, std::nullopt};
    auto zeroStamp = status;
    // A timestamp of 0 is a value of its own and differs from 1.
    zeroStamp.remoteRepositoryTimestampMillis = 0;
    EXPECT_NE(status, zeroStamp);
    auto running = status;
    running.state = State::running(10);
    EXPECT_NE(status, running);

    BackendLogsSnapshot snapshot{"dev.example.notes", "log", false, someTime, std::nullopt, false};
    auto loading = snapshot;
    loading.isLoading = true;
    EXPECT_NE(snapshot, loading);
    EXPECT_EQ(snapshot,
              (BackendLogsSnapshot{"dev.example.notes", "log", false, someTime, std::nullopt, false}));
}

TEST(RecordsTest, StatesCompareByCaseAndPayload) {
    EXPECT_NE(State::running(10), State::running(11));
    EXPECT_EQ(State::running(10), State::running(10));
    EXPECT_EQ(State::stopped(), State::stopped());
    EXPECT_NE(State::stopped(), State::stopping());
    EXPECT_NE(State::error("a"), State::error("b"));
    // An error with an empty message still differs from unknown.
    EXPECT_NE(State::error(""), State::unknown());
    EXPECT_EQ(State::running(10).pid(), 10);
    EXPECT_EQ(State::error("boom").message(), "boom");

    // A default-constructed agent state is notChecked.
    EXPECT_EQ(AgentState(), AgentState::notChecked());
    EXPECT_EQ(AgentState::error("x"), AgentState::error("x"));
    EXPECT_NE(AgentState::error("x"), AgentState::error("y"));
    EXPECT_NE(AgentState::installing(), AgentState::connected());
    EXPECT_EQ(AgentState::error("x").stateCase(), AgentState::Case::error);
}

TEST(RecordsTest, RepositorySourcesGroupByCaseAndURL) {
    const URL a = *URL::parse("https://a/v0");
    const URL b = *URL::parse("https://b/v0");
    using Source = BrowserSessionRepositorySource;
    EXPECT_EQ(Source::local(), Source::local());
    EXPECT_EQ(Source::remote(a), Source::remote(a));
    EXPECT_NE(Source::remote(a), Source::remote(b));
    EXPECT_NE(Source::remote(a), Source::local());
    // Five inserts collapse to three groups: local, a and b.
    std::unordered_set<Source> groups{Source::local(), Source::remote(a), Source::remote(a), Source::local(),
                                      Source::remote(b)};
    EXPECT_EQ(groups.size(), 3u);
    EXPECT_EQ(Source::local().url(), std::nullopt);
    EXPECT_EQ(Source::remote(b).sourceCase(), Source::Case::remote);
}

TEST(RecordsTest, DisplayTitleIsTheTrimmedTitleOrNothing) {
    // Whitespace at both ends, newline included, is trimmed, while an inner tab stays. A blank or
    // missing title gives none.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"  My app\n", "My app"},     {"   ", std::nullopt},          {"", std::nullopt},
        {std::nullopt, std::nullopt}, {"Tab\tinside", "Tab\tinside"},
    };
    for (const auto& [title, display] : cases) {
        Entry entry = bareEntry();
        entry.title = title;
        EXPECT_EQ(entry.displayTitle(), display) << title.value_or("<none>");
    }
}

TEST(RecordsTest, SourcesReadOnlyTheirRawValues) {
    // Favicon sources accept only 1 and 2, and title sources only 1 to 3; 0 and larger values give
    // none.
    EXPECT_EQ(faviconSourceFromRawValue(1), BrowserSessionFaviconSource::addressBar);
    EXPECT_EQ(faviconSourceFromRawValue(2), BrowserSessionFaviconSource::startPage);
    EXPECT_EQ(faviconSourceFromRawValue(3), std::nullopt);
    EXPECT_EQ(faviconSourceFromRawValue(0), std::nullopt);
    EXPECT_EQ(titleSourceFromRawValue(1), BrowserSessionTitleSource::addressBar);
    EXPECT_EQ(titleSourceFromRawValue(2), BrowserSessionTitleSource::startPage);
    EXPECT_EQ(titleSourceFromRawValue(3), BrowserSessionTitleSource::user);
    EXPECT_EQ(titleSourceFromRawValue(4), std::nullopt);
}

TEST(RecordsTest, HistoryEntriesWriteExactlyTheirMembers) {
    // The bare entry writes only its three required members; the absent optionals are left out,
    // not written as null.
    EXPECT_EQ(bareEntry().toJSON(), json::parse(R"({
        "endpoint": {"host": "", "port": 8080},
        "localPort": 8080,
        "lastUsed": )" + std::to_string(someTimeSinceReferenceDate) +
                                                "}"));

    const json full = fullEntry().toJSON();
    EXPECT_EQ(full, json::parse(R"({
        "endpoint": {"host": "localhost", "port": 3000},
        "localPort": 52000,
        "lastUsed": )" + std::to_string(someTimeSinceReferenceDate) +
                                R"(,
        "faviconData": "iVBORwD/",
        "faviconSource": 2,
        "title": "My app",
        "titleSource": 3,
        "backendIdentifier": "dev.example.notes"
    })"));
    // lastUsed must be written as a floating-point number.
    EXPECT_TRUE(full["lastUsed"].is_number_float());
}

TEST(RecordsTest, HistoryEntriesRoundTripThroughJSONText) {
    for (const Entry& entry : {fullEntry(), bareEntry()}) {
        const std::string text = entry.toJSON().dump();
        // Goes through dumped text, so the floating-point lastUsed must survive printing and
        // parsing for both entries to compare equal.
        EXPECT_EQ(Entry::fromJSON(json::parse(text)), entry) << text;
    }
    // The port history stores a JSON array of entries.
    const json array = {fullEntry().toJSON(), bareEntry().toJSON()};
    std::vector<Entry> read;
    for (const auto& element : json::parse(array.dump())) {
        read.push_back(Entry::fromJSON(element));
    }
    EXPECT_EQ(read, (std::vector<Entry>{fullEntry(), bareEntry()}));

    // Unknown members such as "extra" are ignored.
    EXPECT_EQ(Endpoint::fromJSON(json::parse(R"({"host":"db","port":5432,"extra":true})")),
              (Endpoint{"db", 5432}));
}

TEST(RecordsTest, HistoryEntriesReadOptionalAndNullMembersAsNone) {
    // Null optional members read the same as absent ones.
    const Entry read = Entry::fromJSON(json::parse(R"({
        "endpoint": {"host": "", "port": 8080}, "localPort": 8080, "lastUsed": )" +
                                                   std::to_string(someTimeSinceReferenceDate) + R"(,
        "faviconData": null, "faviconSource": null, "title": null, "titleSource": null,
        "backendIdentifier": null, "somethingNewer": [1, 2]
    })"));
    EXPECT_EQ(read, bareEntry());
    // Whole numbers written with a fraction still read as ports.
    EXPECT_EQ(Endpoint::fromJSON(json::parse(R"({"host":"h","port":3000.0})")).port, 3000);
}

TEST(RecordsTest, ADamagedMemberFailsTheWholeEntry) {
    const json good = fullEntry().toJSON();
    // Each damage breaks a single member. Ports must be whole numbers within signed 32 bits, so
    // 2147483648 and -2147483649 both fail. Text or Boolean is never coerced to a number. Source
    // numbers outside their raw values throw instead of reading as none. Favicon text must be
    // padded Base64.
    const std::pair<const char*, std::function<void(json&)>> damages[] = {
        {"no lastUsed", [](json& j) { j.erase("lastUsed"); }},
        {"no endpoint", [](json& j) { j.erase("endpoint"); }},
        {"no localPort", [](json& j) { j.erase("localPort"); }},
        {"no host", [](json& j) { j["endpoint"].erase("host"); }},
        {"no port", [](json& j) { j["endpoint"].erase("port"); }},
        {"port beyond 32 bits", [](json& j) { j["endpoint"]["port"] = 2147483648LL; }},
        {"negative beyond 32 bits", [](json& j) { j["localPort"] = -2147483649LL; }},
        {"fractional port", [](json& j) { j["localPort"] = 80.5; }},
        {"port as text", [](json& j) { j["localPort"] = "80"; }},
        {"port as Boolean", [](json& j) { j["localPort"] = true; }},
        {"host as number", [](json& j) { j["endpoint"]["host"] = 1; }},
        {"endpoint as text", [](json& j) { j["endpoint"] = "localhost:3000"; }},
        {"lastUsed as text", [](json& j) { j["lastUsed"] = "yesterday"; }},
        {"title source 4", [](json& j) { j["titleSource"] = 4; }},
        {"favicon source 0", [](json& j) { j["faviconSource"] = 0; }},
        {"favicon source as text", [](json& j) { j["faviconSource"] = "1"; }},
        {"favicon not Base64", [](json& j) { j["faviconData"] = "not base64!"; }},
        {"favicon unpadded", [](json& j) { j["faviconData"] = "iVBORw"; }},
        {"title as number", [](json& j) { j["title"] = 7; }},
        {"backend as array", [](json& j) { j["backendIdentifier"] = json::array(); }},
        {"not an object", [](json& j) { j = json::array(); }},
    };
    for (const auto& [what, damage] : damages) {
        json damaged = good;
        damage(damaged);
        EXPECT_THROW(Entry::fromJSON(damaged), RecordDecodingError) << what;
    }
    // The undamaged entry still decodes, so each failure above comes from its damage.
    EXPECT_NO_THROW(Entry::fromJSON(good));
}

} // namespace
} // namespace wendar
