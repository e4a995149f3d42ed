#pragma once

#include "app/session/BrowserSessionRemoteEndpoint.h"
#include "platform/values/Base64.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// A web app that a backend announced through the agent. A plain value; equality
// and hashing cover all five fields, the icon by content.
struct BrowserSessionHostedWebApp {
    std::string backendIdentifier; // the announcing backend
    std::int32_t port = 0;         // the app's port on the server
    std::string name;              // display name
    std::optional<Bytes> iconData;
    BrowserSessionRemoteEndpoint endpoint; // what is forwarded for the app

    bool operator==(const BrowserSessionHostedWebApp&) const = default;
};

} // namespace wendar

template <> struct std::hash<wendar::BrowserSessionHostedWebApp> {
    size_t operator()(const wendar::BrowserSessionHostedWebApp& app) const noexcept;
};
