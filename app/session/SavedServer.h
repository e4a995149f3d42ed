#pragma once

#include "platform/defaults/DefaultsValue.h"
#include "platform/values/UUID.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// One saved server: where to connect, how to show it and how to log in. Every
// connection starts from one. A plain value, usable on any thread; equality and
// hashing cover all fields.
//
// Stored form: a dictionary per server in the array under "SavedServers" of the
// user defaults (see SavedServerStore): "id" (upper-case UUID text), "host",
// "username", "displayName", "authMethod", "keyFilePath", "rememberPassword".
class SavedServer {
public:
    enum class AuthenticationMethod {
        automatic, // no credential stored; the user's SSH configuration decides
        password,  // password login, remembered in the keychain or asked for
        keyFile,   // login with the private key file at keyFilePath
    };
    // Every method, in declaration order.
    static const std::vector<AuthenticationMethod>& allAuthenticationMethods();
    // "automatic", "password", "keyFile".
    static std::string rawValue(AuthenticationMethod method);
    // The method whose raw value is exactly this text (case-sensitive); none otherwise.
    static std::optional<AuthenticationMethod> authenticationMethod(std::string_view rawValue);

    struct Authentication {
        AuthenticationMethod method = AuthenticationMethod::automatic;
        std::optional<std::string> keyFilePath; // for keyFile; trimmed and not empty when set
        bool remembersPassword = false;         // for password
        bool operator==(const Authentication&) const = default;
    };

    // The parts of a typed "[user@]host" text.
    struct Target {
        std::optional<std::string> username;
        std::string hostname;
        bool operator==(const Target&) const = default;
    };

    UUID id = UUID::random();
    std::string hostname;                   // host name or SSH alias, without a user part; trimmed
    std::optional<std::string> username;    // trimmed and not empty when set
    std::optional<std::string> displayName; // trimmed and not empty when set
    Authentication authentication;          // the default one: automatic, no key, not remembered

    bool operator==(const SavedServer&) const = default;

    // init(dictionary:): the record stored in this dictionary; none when the
    // dictionary is empty or has no text under "host". Values of the wrong kind
    // fall back: a missing or unreadable "id" gives a new random id, an unknown
    // "authMethod" the default authentication. A user part in "host" wins over
    // the "username" key.
    static std::optional<SavedServer> fromDictionary(const DefaultsValue::Dictionary& dictionary);
    // The stored dictionary: "id", "host" and "authMethod" always; "username" when
    // set; "displayName" when set; "keyFilePath" only for keyFile with a path;
    // "rememberPassword" only for password.
    DefaultsValue::Dictionary dictionaryRepresentation() const;

    // Splits "[user@]host" at the first "@", trimming the whole and both parts; an
    // empty user part gives no user name, an empty host part keeps the whole
    // trimmed text (with its "@") as the host.
    static Target parseTarget(std::string_view text);

    // "user@host" when there is a non-empty user name, else the host name; nothing
    // trimmed or re-cased. The SSH destination of the session.
    std::string connectionTarget() const;
    // Same host and user, ignoring case; a missing user name counts as empty.
    bool hasSameTarget(const SavedServer& other) const;
};

} // namespace wendar

template <> struct std::hash<wendar::SavedServer> {
    size_t operator()(const wendar::SavedServer& server) const noexcept;
};
