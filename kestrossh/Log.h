#pragma once

#include <string>
#include <string_view>

namespace wendar::kestrossh {

// Writes one line "KestroSSH: <text>" to standard error in a single write, so
// lines of concurrent processes never interleave. Callers must never pass a
// password, passphrase or key material.
void logLine(std::string_view text);

// A text the application chose (a host, a path, a user name) as a line shows
// it: whole when short, else its start, "…" and its length in bytes, so that
// a line stays short whatever the application sends.
std::string shortened(std::string_view text);

// Lines for tracing one connection's life; written only when the environment
// variable KESTROSSH_DEBUG is set.
bool debugLogging();
void debugLine(std::string_view text);

} // namespace wendar::kestrossh
