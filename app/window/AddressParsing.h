#pragma once

#include "platform/values/URL.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendar {

// Typed addresses are read as the server sees them: "8080" is the server's own
// port 8080, ":3000/app" a path on its port 3000, "host:port" and full URLs name
// hosts as the server resolves them, and "/path" or "?query" are relative to the
// page the tab shows. Pure functions; any thread.

struct ParsedAddress {
    URL url;                   // the remote URL to navigate to
    std::string displayString; // the short text for the address bar

    bool operator==(const ParsedAddress&) const = default;
};

// The remote URL and its short text for typed text; none when nothing usable was
// typed (blank text, no host, a relative form without base, characters a URL cannot
// hold).
std::optional<ParsedAddress> parseAddress(std::string_view text, const std::optional<URL>& relativeTo);

// The address bar's text for a remote URL when it is not being edited: "Port 8080"
// for the server's loopback, the host (and port) otherwise.
std::string displayString(const URL& url);

// The text offered for editing: the URL without a leading "http://".
std::string editableAddressText(const URL& url);

// Whether a host names the loopback interface: "localhost" (any case), an IPv4
// address in 127.0.0.0/8 or the IPv6 address ::1. Text that merely begins with
// "127." ("127.0.0.1.example.com") is not.
bool isLoopbackHost(std::string_view host);

// The port a URL reaches: its own, else 443 for https and 80 for anything else.
int64_t effectivePort(const URL& url);

} // namespace wendar
