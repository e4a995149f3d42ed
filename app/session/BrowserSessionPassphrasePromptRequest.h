#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// What the session hands to its passphrase prompt when the SSH client process
// asks for a key passphrase. No equality: it is only ever handed on.
struct BrowserSessionPassphrasePromptRequest {
    std::string hostname;                // the destination host
    std::optional<std::string> username; // the login user, when known
    std::int32_t port = 0;               // the destination's SSH port
};

} // namespace wendar
