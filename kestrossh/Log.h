#pragma once

#include <string_view>

namespace wendar::kestrossh {

// Writes one line "KestroSSH: <text>" to standard error in a single write, so
// lines of concurrent processes never interleave. Callers must never pass a
// password, passphrase or key material.
void logLine(std::string_view text);

// Lines for tracing one connection's life; written only when the environment
// variable KESTROSSH_DEBUG is set.
bool debugLogging();
void debugLine(std::string_view text);

} // namespace wendar::kestrossh
