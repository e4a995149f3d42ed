/*
 * Text, JSON and hash forms of a host-and-port endpoint. fromJSON reads back what toJSON writes
 * and throws for a non-object or for a missing or mistyped member.
 */
#include "app/session/BrowserSessionRemoteEndpoint.h"

#include "app/session/RecordJSONCoding.h"
#include "platform/values/Hashing.h"

namespace wendar {

// Host "localhost" with port 3000 gives "localhost:3000"; an IPv6 host gets no brackets.
std::string BrowserSessionRemoteEndpoint::description() const {
    return host + ":" + std::to_string(port);
}

nlohmann::json BrowserSessionRemoteEndpoint::toJSON() const {
    return {{"host", host}, {"port", port}};
}

BrowserSessionRemoteEndpoint BrowserSessionRemoteEndpoint::fromJSON(const nlohmann::json& json) {
    using namespace recordjson;
    requireObject(json, "endpoint");
    BrowserSessionRemoteEndpoint endpoint;
    endpoint.host = readString(requiredMember(json, "host"), "host");
    endpoint.port = readInt32(requiredMember(json, "port"), "port");
    return endpoint;
}

} // namespace wendar

size_t std::hash<wendar::BrowserSessionRemoteEndpoint>::operator()(
    const wendar::BrowserSessionRemoteEndpoint& endpoint) const noexcept {
    size_t seed = std::hash<std::string>()(endpoint.host);
    wendar::hashCombineValue(seed, endpoint.port);
    return seed;
}
