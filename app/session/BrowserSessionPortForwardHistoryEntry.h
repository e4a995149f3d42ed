#pragma once

#include "app/session/BrowserSessionRemoteEndpoint.h"
#include "platform/values/Base64.h"
#include "platform/values/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// Where a history entry's favicon came from; the raw values are what is stored.
enum class BrowserSessionFaviconSource : std::int32_t {
    addressBar = 1, // a page opened from the address bar
    startPage = 2,  // a page opened from the start page
};

// Where a history entry's title came from; the raw values are what is stored.
enum class BrowserSessionTitleSource : std::int32_t {
    addressBar = 1,
    startPage = 2,
    user = 3, // the user named the entry on the start page
};

// The case with this raw value; none for any other number.
std::optional<BrowserSessionFaviconSource> faviconSourceFromRawValue(std::int64_t rawValue);
std::optional<BrowserSessionTitleSource> titleSourceFromRawValue(std::int64_t rawValue);

// One recently used endpoint of a server's port history (the port history keeps
// the list, newest first, and stores it as a JSON array of these). A plain value;
// equality and hashing cover all eight fields, bytes by content.
struct BrowserSessionPortForwardHistoryEntry {
    BrowserSessionRemoteEndpoint endpoint;
    std::int32_t localPort = 0; // the local port the endpoint was last forwarded to
    Date lastUsed;
    std::optional<Bytes> faviconData;
    std::optional<BrowserSessionFaviconSource> faviconSource;
    std::optional<std::string> title;
    std::optional<BrowserSessionTitleSource> titleSource;
    std::optional<std::string> backendIdentifier; // set when a backend announced the endpoint

    bool operator==(const BrowserSessionPortForwardHistoryEntry&) const = default;

    // The title trimmed of white space and line breaks; none when there is no
    // title or nothing is left.
    std::optional<std::string> displayTitle() const;

    // A JSON object whose member names are the field names. "endpoint",
    // "localPort" and "lastUsed" (seconds since 2001-01-01 00:00:00 UTC, with
    // fraction) are always written; the optional members only when set:
    // "faviconData" as padded standard Base64, the sources as their raw values.
    // Reading requires the first three, takes a null optional member as none,
    // ignores unknown members, and throws RecordDecodingError for a missing
    // required member, a wrong JSON type, a number beyond 32 bits, invalid Base64
    // or a source number that is no case.
    nlohmann::json toJSON() const;
    static BrowserSessionPortForwardHistoryEntry fromJSON(const nlohmann::json& json);
};

} // namespace wendar

template <> struct std::hash<wendar::BrowserSessionPortForwardHistoryEntry> {
    size_t operator()(const wendar::BrowserSessionPortForwardHistoryEntry& entry) const noexcept;
};
