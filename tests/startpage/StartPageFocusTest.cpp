// Where the start page puts the keyboard focus when a push makes its controls
// anew: the control the user was on, or the nearest sensible one.

#include "app/startpage/StartPageFocus.h"

#include <gtest/gtest.h>

using namespace wendar;
using namespace wendar::StartPageFocus;

namespace {

// Maps an absent key to "(nothing)", so each expectation compares plain strings and a failure
// prints a readable value on both sides.
std::string shown(const std::optional<std::string>& key) { return key.value_or("(nothing)"); }

// Each row gives the focused key, the page's keys in order before and after a push, and where
// successor must put the focus. A key that survives the push keeps the focus; a key that vanished
// passes it to its next surviving neighbour, or to the one before when nothing follows.
TEST(StartPageFocusTest, TheFocusStaysOnWhatTheControlShowedOrGoesToTheNearestControl) {
    // Keys come from the same helpers the page uses, so the test treats them only as opaque
    // strings.
    const std::string grafana = portTileKey({"localhost", 3000});
    const std::string web = backendTileKey(std::string("web"));
    const std::string notes = backendTileKey(std::string("notes"));
    // A tile key with no backend identifier; the rows treat it as the create tile, which stays in
    // every list below.
    const std::string create = backendTileKey(std::nullopt);
    const std::string refreshLocal = refreshButtonKey("local-repo");
    const std::string refreshRemote = refreshButtonKey("https://repo.example/backends");
    // A page with the agent offered ("Run"), its two sections and the logs link.
    const std::vector<std::string> offered{grafana, agentBoxKey, agentMainButtonKey, refreshLocal, notes, create,
                                           refreshRemote, web, logsLinkKey};
    // The same while the agent is built: the backends stay inert, "Building…" takes no focus.
    const std::vector<std::string> building{grafana, agentBoxKey, refreshLocal, create, refreshRemote, logsLinkKey};
    // A failed build shows the error button before the main button, and the backend tiles again
    // take no focus.
    const std::vector<std::string> failed{grafana, agentErrorButtonKey, agentMainButtonKey, refreshLocal, create,
                                          refreshRemote, logsLinkKey};
    // Once connected, the agent box and its buttons are gone and both backend tiles can take the
    // focus.
    const std::vector<std::string> connected{grafana, refreshLocal, notes, create, refreshRemote, web, logsLinkKey};
    struct Row {
        const char* what;
        std::string focused;
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::optional<std::string> expected;
    };
    // The agent rows break the neighbour rule. From the main button the focus goes to the box, and
    // from the box back to the main button. When the agent connects, it goes to the first backend
    // tile, notes, rather than to refreshLocal, which followed the box.
    const std::vector<Row> rows{
        {"a push that changes nothing of the tile", web, connected, connected, web},
        {"Refresh keeps its repository's button", refreshRemote, connected, connected, refreshRemote},
        {"Run: the box keeps the focus while the agent is built", agentMainButtonKey, offered, building, agentBoxKey},
        {"the build fails: Retry", agentBoxKey, building, failed, agentMainButtonKey},
        {"Retry: the box again", agentMainButtonKey, failed, building, agentBoxKey},
        {"the agent runs: its first backend", agentBoxKey, building, connected, notes},
        {"View Full Error left with the failure", agentErrorButtonKey, failed, building, agentBoxKey},
        {"a backend that left: the next tile", notes, connected,
         {grafana, refreshLocal, create, refreshRemote, web, logsLinkKey}, create},
        {"the last tile left: the one before it", web, {refreshRemote, web}, {refreshRemote}, refreshRemote},
        {"an app tile that left: the next control", grafana, connected,
         {refreshLocal, notes, create, refreshRemote, web, logsLinkKey}, refreshLocal},
        {"the agent box left a page with no backends", agentBoxKey, {grafana, agentBoxKey, logsLinkKey},
         {grafana, logsLinkKey}, logsLinkKey},
        {"nothing left to take it", web, {web}, {}, std::nullopt},
        {"a control the page did not show", "port elsewhere:1", connected, connected, std::nullopt},
    };
    for (const Row& row : rows) {
        // Names the row in any failure, since all rows share one loop.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(shown(successor(row.focused, row.before, row.after)), shown(row.expected));
    }
}

} // namespace
