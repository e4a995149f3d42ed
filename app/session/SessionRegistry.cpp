/*
 * Keeps the live sessions in a map ordered by server id text, each entry holding a shared owner of
 * its session; every lookup, registration and removal goes through that one map.
 */
#include "app/session/SessionRegistry.h"

#include "app/session/BrowserSession.h"

namespace wendar {

std::shared_ptr<BrowserSession> SessionRegistry::session(const std::string& serverID) const {
    auto found = sessionsByServerID_.find(serverID);
    return found == sessionsByServerID_.end() ? nullptr : found->second;
}

// A null session is ignored; a second add for the same id replaces the entry, dropping the
// registry's hold on the older session.
void SessionRegistry::add(std::shared_ptr<BrowserSession> session) {
    if (session) {
        sessionsByServerID_[session->serverID()] = std::move(session);
    }
}

bool SessionRegistry::remove(const std::shared_ptr<BrowserSession>& session) {
    if (!session) {
        return false;
    }
    auto entry = sessionsByServerID_.find(session->serverID());
    // Compares pointers, not ids: a stale session whose entry was replaced leaves the newer one in
    // place.
    if (entry == sessionsByServerID_.end() || entry->second != session) {
        return false;
    }
    sessionsByServerID_.erase(entry);
    return true;
}

std::vector<std::shared_ptr<BrowserSession>> SessionRegistry::removeAll() {
    // Copied before clearing, so the returned pointers keep the sessions alive after the map lets
    // go.
    std::vector<std::shared_ptr<BrowserSession>> removed = sessions();
    sessionsByServerID_.clear();
    return removed;
}

std::vector<std::shared_ptr<BrowserSession>> SessionRegistry::sessions() const {
    std::vector<std::shared_ptr<BrowserSession>> all;
    all.reserve(sessionsByServerID_.size());
    for (const auto& [serverID, session] : sessionsByServerID_) {
        all.push_back(session);
    }
    return all;
}

} // namespace wendar
