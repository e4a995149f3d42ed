#pragma once

#include "kestrossh/Log.h"
#include "kestrossh/PrivateKeyMaterial.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendar::kestrossh {

// Where a login goes: the same destination twice means the same server
// account, whatever credential was used.
struct Destination {
    std::string hostname;
    int port = 22;
    std::string user;
    bool operator==(const Destination&) const = default;
    // For lines and messages: a long user or host name is shortened.
    std::string text() const {
        return shortened(user) + "@" + shortened(hostname) + ":" + std::to_string(port);
    }
};

// One initialPrivateKey or initialPassword request. Owns its secrets and wipes
// them when it goes away.
struct LoginRequest {
    enum class Kind { privateKey, password };

    Kind kind = Kind::password;
    uint32_t id = 0;
    std::string hostname;
    std::optional<std::string> username; // as the application sent it
    int32_t port = 0;
    std::optional<std::vector<uint8_t>> publicKey;
    std::vector<uint8_t> privateKey;
    std::optional<std::string> passphrase;
    std::string password;

    // What it holds, for the bound on the logins that wait.
    size_t heldBytes() const {
        return hostname.size() + (username ? username->size() : 0) + (publicKey ? publicKey->size() : 0) +
               privateKey.size() + (passphrase ? passphrase->size() : 0) + password.size();
    }

    LoginRequest() = default;
    LoginRequest(LoginRequest&&) = default;
    LoginRequest& operator=(LoginRequest&&) = default;
    ~LoginRequest() {
        wipe(privateKey);
        if (passphrase) {
            wipe(*passphrase);
        }
        wipe(password);
    }
};

} // namespace wendar::kestrossh
