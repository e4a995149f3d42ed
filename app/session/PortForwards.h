#pragma once

#include "app/session/BrowserSessionPortForwardHistoryEntry.h"
#include "app/session/BrowserSessionRemoteEndpoint.h"
#include "platform/values/FileDescriptor.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wendar {

class UserDefaults;

// The port forwards of one server: the live mappings between server endpoints
// and local ports, the automatic forwards under way, and the port history (the
// recently used endpoints, newest first) with its storage.
//
// Storage. The history is kept in the defaults under its key as one JSON array of
// history entries, each with its favicon inline ("faviconData", Base64): the
// favicons are the small scaled copies that the content view makes, and the
// defaults write the file off the main thread.
//
// An earlier version kept each favicon as a file of a favicon folder named by
// the SHA-256 digest of its bytes, and the entry named it in "faviconFile". Such
// an entry is read once: its file's bytes are folded into the entry, and the
// history is stored again at once without the name, so the folder is never read
// again. A favicon file that is missing, unreadable or not what its name says
// leaves its entry without a favicon and without a favicon source. Only regular
// files are read, without waiting on anything else in their place, and only from
// a real folder: a favicon folder that is a link is not read. An entry that cannot
// be read is logged and written back as it was, so the others load and nothing
// is lost; a stored value that is no JSON array is logged and left as it is until
// a use is recorded.
//
// Main queue only.
class PortForwards {
public:
    using RemoteEndpoint = BrowserSessionRemoteEndpoint;
    using HistoryEntry = BrowserSessionPortForwardHistoryEntry;
    using FaviconSource = BrowserSessionFaviconSource;
    using TitleSource = BrowserSessionTitleSource;
    using Log = std::function<void(const std::string&)>;

    // The history keeps this many entries; older ones are dropped.
    static constexpr size_t historyLimit = 20;
    // A favicon file of the earlier version larger than this is not read.
    static constexpr size_t maximumFaviconBytes = size_t(1) << 20;

    // The favicon folder of a server below the user's cache folder, where the
    // earlier version kept its favicons.
    static std::string faviconFolder(const std::string& serverID);

    // history is kept in defaults under historyKey; favicons named by entries of
    // the earlier version are read from faviconFolder; log gets the lines about
    // stored data that cannot be read.
    PortForwards(UserDefaults& defaults, std::string historyKey, std::string faviconFolder, Log log);

    PortForwards(const PortForwards&) = delete;
    PortForwards& operator=(const PortForwards&) = delete;

    // --- Live mappings
    const std::unordered_map<RemoteEndpoint, int32_t>& mappings() const { return mappings_; }
    const std::map<int32_t, RemoteEndpoint>& reverseMappings() const { return reverseMappings_; }
    // An older forward of the same endpoint stays tracked through its reverse entry.
    void addMapping(const RemoteEndpoint& endpoint, int32_t localPort);
    // Drops the port's mapping (the endpoint's forward entry only when it maps to
    // this port); the endpoint it forwarded, if any.
    std::optional<RemoteEndpoint> removeMapping(int32_t localPort);
    void clearMappings();

    // --- Automatic forwards under way
    bool isPending(const RemoteEndpoint& endpoint) const { return pending_.count(endpoint) > 0; }
    void setPending(const RemoteEndpoint& endpoint) { pending_.insert(endpoint); }
    void clearPending(const RemoteEndpoint& endpoint) { pending_.erase(endpoint); }
    void clearAllPending() { pending_.clear(); }

    // --- History
    const std::vector<HistoryEntry>& history() const { return history_; }
    const std::string& historyKey() const { return historyKey_; }
    // Reads the stored history (replacing what is in memory).
    void loadHistory();
    // Moves the endpoint to the front (made when new) with this port and time,
    // tagged with backend when given, and stores the history. Returns the
    // entries dropped by the limit.
    std::vector<HistoryEntry> recordUse(const RemoteEndpoint& endpoint, int32_t localPort,
                                        const std::optional<std::string>& backend, Date now);
    // Each returns whether the entry changed (and the history was stored).
    // A favicon from the address bar never replaces one from the start page.
    bool setFavicon(const RemoteEndpoint& endpoint, Bytes data, FaviconSource source);
    // A user's title wins over page titles until the user clears it; a start
    // page title wins over an address bar one.
    bool setTitle(const RemoteEndpoint& endpoint, const std::optional<std::string>& title,
                  TitleSource source);
    bool removeEntry(const RemoteEndpoint& endpoint);
    // Tags every entry of the endpoint.
    bool setBackendIdentifier(const RemoteEndpoint& endpoint, const std::string& backendIdentifier);
    std::optional<int32_t> historyLocalPort(const RemoteEndpoint& endpoint) const;
    bool isInHistory(const RemoteEndpoint& endpoint) const;

private:
    void saveHistory();
    // Reads one stored element into an entry; throws for an entry that cannot be read.
    HistoryEntry readEntry(const nlohmann::json& element) const;
    // The favicon folder, opened; an invalid descriptor (errno set) when it is
    // missing or no real folder (a link).
    FileDescriptor openFaviconFolder() const;
    std::optional<Bytes> readFaviconFile(const std::string& name, const RemoteEndpoint& endpoint) const;

    UserDefaults& defaults_;
    std::string historyKey_;
    std::string faviconFolder_;
    Log log_;

    std::unordered_map<RemoteEndpoint, int32_t> mappings_;
    std::map<int32_t, RemoteEndpoint> reverseMappings_;
    std::unordered_set<RemoteEndpoint> pending_;
    std::vector<HistoryEntry> history_;
    // Stored elements that could not be read, written back after the entries.
    std::vector<nlohmann::json> unreadableElements_;
};

} // namespace wendar
