/*
 * Converts port history entries to and from JSON and hashes them, mapping the favicon and title
 * source enums to and from their stored raw numbers. toJSON always writes the three required
 * members and omits unset optional ones. fromJSON reads them back, checking each decoded value and
 * throwing RecordDecodingError when a date, Base64 text or source number cannot become a field.
 */
#include "app/session/BrowserSessionPortForwardHistoryEntry.h"

#include "app/session/RecordJSONCoding.h"
#include "platform/values/Hashing.h"
#include "platform/values/UnicodeText.h"

namespace wendar {

// The numbers match the enum's declared raw values; 0 or 3 gives none, so a stored number that is
// no case fails decoding.
std::optional<BrowserSessionFaviconSource> faviconSourceFromRawValue(std::int64_t rawValue) {
    switch (rawValue) {
    case 1:
        return BrowserSessionFaviconSource::addressBar;
    case 2:
        return BrowserSessionFaviconSource::startPage;
    default:
        return std::nullopt;
    }
}

// Same as for favicons, with 3 added for user; 0 or 4 gives none.
std::optional<BrowserSessionTitleSource> titleSourceFromRawValue(std::int64_t rawValue) {
    switch (rawValue) {
    case 1:
        return BrowserSessionTitleSource::addressBar;
    case 2:
        return BrowserSessionTitleSource::startPage;
    case 3:
        return BrowserSessionTitleSource::user;
    default:
        return std::nullopt;
    }
}

std::optional<std::string> BrowserSessionPortForwardHistoryEntry::displayTitle() const {
    return nonEmptyTrimmed(title);
}

// lastUsed is written as the interval that dateWithTimeIntervalSinceReferenceDate reads back in
// fromJSON.
nlohmann::json BrowserSessionPortForwardHistoryEntry::toJSON() const {
    nlohmann::json json = {
        {"endpoint", endpoint.toJSON()},
        {"localPort", localPort},
        {"lastUsed", timeIntervalSinceReferenceDate(lastUsed)},
    };
    if (faviconData) {
        json["faviconData"] = base64Encoded(*faviconData);
    }
    if (faviconSource) {
        // Sources are cast to their raw int32, so the stored number matches what
        // faviconSourceFromRawValue and titleSourceFromRawValue accept.
        json["faviconSource"] = static_cast<std::int32_t>(*faviconSource);
    }
    if (title) {
        json["title"] = *title;
    }
    if (titleSource) {
        json["titleSource"] = static_cast<std::int32_t>(*titleSource);
    }
    if (backendIdentifier) {
        json["backendIdentifier"] = *backendIdentifier;
    }
    return json;
}

BrowserSessionPortForwardHistoryEntry
BrowserSessionPortForwardHistoryEntry::fromJSON(const nlohmann::json& json) {
    using namespace recordjson;
    requireObject(json, "history entry");
    BrowserSessionPortForwardHistoryEntry entry;
    entry.endpoint = BrowserSessionRemoteEndpoint::fromJSON(requiredMember(json, "endpoint"));
    entry.localPort = readInt32(requiredMember(json, "localPort"), "localPort");
    const auto lastUsed =
        dateWithTimeIntervalSinceReferenceDate(readNumber(requiredMember(json, "lastUsed"), "lastUsed"));
    // The conversion gives none for a number it cannot turn into a date, and that is reported as
    // out of range.
    if (!lastUsed) {
        throw RecordDecodingError("member \"lastUsed\" is out of range");
    }
    entry.lastUsed = *lastUsed;
    if (const auto* favicon = optionalMember(json, "faviconData")) {
        entry.faviconData = base64Decoded(readString(*favicon, "faviconData"));
        if (!entry.faviconData) {
            throw RecordDecodingError("member \"faviconData\" is not valid Base64");
        }
    }
    if (const auto* source = optionalMember(json, "faviconSource")) {
        // readInt32 first rejects a non-number or one beyond 32 bits; the mapping then rejects any
        // number that is not a case, such as 0.
        entry.faviconSource = faviconSourceFromRawValue(readInt32(*source, "faviconSource"));
        if (!entry.faviconSource) {
            throw RecordDecodingError("member \"faviconSource\" is no favicon source");
        }
    }
    // The title is kept as stored, untrimmed; displayTitle trims it when it is shown.
    if (const auto* title = optionalMember(json, "title")) {
        entry.title = readString(*title, "title");
    }
    if (const auto* source = optionalMember(json, "titleSource")) {
        entry.titleSource = titleSourceFromRawValue(readInt32(*source, "titleSource"));
        if (!entry.titleSource) {
            throw RecordDecodingError("member \"titleSource\" is no title source");
        }
    }
    if (const auto* identifier = optionalMember(json, "backendIdentifier")) {
        entry.backendIdentifier = readString(*identifier, "backendIdentifier");
    }
    return entry;
}

} // namespace wendar

// Hashes every field, lastUsed by its tick count and the favicon by its bytes, with 0 for an
// absent favicon.
size_t std::hash<wendar::BrowserSessionPortForwardHistoryEntry>::operator()(
    const wendar::BrowserSessionPortForwardHistoryEntry& entry) const noexcept {
    size_t seed = std::hash<wendar::BrowserSessionRemoteEndpoint>()(entry.endpoint);
    wendar::hashCombineValue(seed, entry.localPort);
    wendar::hashCombineValue(seed, entry.lastUsed.time_since_epoch().count());
    wendar::hashCombine(seed, entry.faviconData ? wendar::hashBytes(*entry.faviconData) : 0);
    wendar::hashCombineValue(seed, entry.faviconSource);
    wendar::hashCombineValue(seed, entry.title);
    wendar::hashCombineValue(seed, entry.titleSource);
    wendar::hashCombineValue(seed, entry.backendIdentifier);
    return seed;
}
