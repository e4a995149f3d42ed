#pragma once

#include <nlohmann/json_fwd.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace wendar {

// A host and a port as seen from the server: the target of a port forward, the
// key of the session's port mappings. A plain value.
struct BrowserSessionRemoteEndpoint {
    std::string host; // may be empty
    std::int32_t port = 0;

    bool operator==(const BrowserSessionRemoteEndpoint&) const = default;
    // By host, then port: a plain fixed order so endpoints can key ordered maps and sets.
    auto operator<=>(const BrowserSessionRemoteEndpoint&) const = default;

    // "<host>:<port>", the port in decimal with "-" when negative; ":<port>" when
    // the host is empty. The host is written as it is, without brackets. Used in
    // log lines, alerts and address texts.
    std::string description() const;

    // {"host": <string>, "port": <integer>}; extra members are ignored on reading.
    // fromJSON throws RecordDecodingError when a member is missing, of the wrong
    // type or the port does not fit 32 bits.
    nlohmann::json toJSON() const;
    static BrowserSessionRemoteEndpoint fromJSON(const nlohmann::json& json);
};

} // namespace wendar

template <> struct std::hash<wendar::BrowserSessionRemoteEndpoint> {
    size_t operator()(const wendar::BrowserSessionRemoteEndpoint& endpoint) const noexcept;
};
