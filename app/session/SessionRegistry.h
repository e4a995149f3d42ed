#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wendar {

class BrowserSession;

// The application's live sessions: at most one per saved server, under the
// server's id. The application shell owns the one registry and hands it to
// those that find, register or drop sessions: the server selection (a connect
// to a server with a live session reuses it), the browser windows (a window
// registers its session; the last window of a session drops it) and the
// hand-off of external content.
//
// Whatever else lives as long as a server's sessions and goes with the saved
// server belongs here, beside the sessions (the per-server website data store
// is the one planned).
//
// Main queue only.
class SessionRegistry {
public:
    SessionRegistry() = default;
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // The live session of a server, or null.
    std::shared_ptr<BrowserSession> session(const std::string& serverID) const;
    // Registers session under its server's id; an older session of the same
    // server is no longer found.
    void add(std::shared_ptr<BrowserSession> session);
    // Drops the session's entry when the entry holds that session (a newer
    // session of the same server stays registered). True when it was dropped.
    bool remove(const std::shared_ptr<BrowserSession>& session);
    // Drops every entry and returns the sessions, for the quit to end them.
    std::vector<std::shared_ptr<BrowserSession>> removeAll();

    // Every live session, in the order of their servers' ids.
    std::vector<std::shared_ptr<BrowserSession>> sessions() const;
    size_t size() const { return sessionsByServerID_.size(); }
    bool empty() const { return sessionsByServerID_.empty(); }

private:
    std::map<std::string, std::shared_ptr<BrowserSession>> sessionsByServerID_;
};

} // namespace wendar
