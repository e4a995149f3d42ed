/*
 * Converts saved-server records to and from their defaults dictionary, maps authentication methods
 * to their stored text and splits typed "[user@]host" targets. fromDictionary reads each text key
 * through textValue, so a value of the wrong kind counts as missing, and passes the stored host
 * through parseTarget, whose user part takes precedence over the "username" key.
 * dictionaryRepresentation writes back only keys that fromDictionary reads.
 */
#include "app/session/SavedServer.h"

#include "platform/values/Hashing.h"
#include "platform/values/UnicodeText.h"

namespace wendar {

namespace {

// The text stored under key, when it is a text.
std::optional<std::string> textValue(const DefaultsValue::Dictionary& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) {
        return std::nullopt;
    }
    // A missing key and a value of another kind both give none, so callers treat them alike.
    if (const auto* text = found->second.getIf<std::string>()) {
        return *text;
    }
    return std::nullopt;
}

} // namespace

const std::vector<SavedServer::AuthenticationMethod>& SavedServer::allAuthenticationMethods() {
    static const std::vector<AuthenticationMethod> all = {
        AuthenticationMethod::automatic, AuthenticationMethod::password, AuthenticationMethod::keyFile};
    return all;
}

// keyFile leaves the switch and takes the final return, which also answers for any value outside
// the enum.
std::string SavedServer::rawValue(AuthenticationMethod method) {
    switch (method) {
    case AuthenticationMethod::automatic:
        return "automatic";
    case AuthenticationMethod::password:
        return "password";
    case AuthenticationMethod::keyFile:
        break;
    }
    return "keyFile";
}

std::optional<SavedServer::AuthenticationMethod>
SavedServer::authenticationMethod(std::string_view rawValue) {
    // Exact comparison against each raw value: "keyFile" matches, while "keyfile" or " password"
    // give none.
    for (AuthenticationMethod method : allAuthenticationMethods()) {
        if (SavedServer::rawValue(method) == rawValue) {
            return method;
        }
    }
    return std::nullopt;
}

SavedServer::Target SavedServer::parseTarget(std::string_view text) {
    // Examples: " alice @ host " gives user "alice" and host "host"; "@host" gives no user;
    // "a@b@c" gives user "a" and host "b@c".
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    const size_t at = trimmed.find('@');
    if (at == std::string::npos) {
        return {std::nullopt, trimmed};
    }
    std::string user = trimmingWhitespaceAndNewlines(std::string_view(trimmed).substr(0, at));
    std::string host = trimmingWhitespaceAndNewlines(std::string_view(trimmed).substr(at + 1));
    Target target;
    if (!user.empty()) {
        target.username = std::move(user);
    }
    // For "alice@" the user is "alice" and the host stays "alice@", so the host is empty only when
    // the whole trimmed text is.
    target.hostname = host.empty() ? trimmed : std::move(host);
    return target;
}

std::optional<SavedServer> SavedServer::fromDictionary(const DefaultsValue::Dictionary& dictionary) {
    if (dictionary.empty()) {
        return std::nullopt;
    }
    const auto host = textValue(dictionary, "host");
    if (!host) {
        return std::nullopt;
    }
    SavedServer server;
    // An unparseable id leaves the random one from the member's default, so the record gets a new
    // identity.
    if (const auto idText = textValue(dictionary, "id")) {
        if (const auto id = UUID::parse(*idText)) {
            server.id = *id;
        }
    }
    // Read now but used only when the host text carries no user part.
    const auto storedUsername = nonEmptyTrimmed(textValue(dictionary, "username"));
    server.displayName = nonEmptyTrimmed(textValue(dictionary, "displayName"));

    const auto methodText = textValue(dictionary, "authMethod");
    // keyFilePath and rememberPassword are read only under a recognized method, and keyFilePath is
    // kept whatever that method is; an unknown method leaves the whole default Authentication.
    if (const auto method = methodText ? authenticationMethod(*methodText) : std::nullopt) {
        server.authentication.method = *method;
        server.authentication.keyFilePath = nonEmptyTrimmed(textValue(dictionary, "keyFilePath"));
        const auto remember = dictionary.find("rememberPassword");
        if (remember != dictionary.end()) {
            if (const auto* flag = remember->second.getIf<bool>()) {
                server.authentication.remembersPassword = *flag;
            }
        }
    }

    Target target = parseTarget(*host);
    server.hostname = std::move(target.hostname);
    server.username = target.username ? std::move(target.username) : storedUsername;
    return server;
}

DefaultsValue::Dictionary SavedServer::dictionaryRepresentation() const {
    // emplace below never overwrites, and none of its keys are among these three.
    DefaultsValue::Dictionary dictionary{
        {"id", id.uuidString()},
        {"host", hostname},
        {"authMethod", rawValue(authentication.method)},
    };
    if (username && !username->empty()) {
        dictionary.emplace("username", *username);
    }
    if (displayName) {
        dictionary.emplace("displayName", *displayName);
    }
    if (authentication.method == AuthenticationMethod::keyFile && authentication.keyFilePath) {
        dictionary.emplace("keyFilePath", *authentication.keyFilePath);
    }
    // rememberPassword is written even when false, but only for password, so other methods read
    // back as false.
    if (authentication.method == AuthenticationMethod::password) {
        dictionary.emplace("rememberPassword", authentication.remembersPassword);
    }
    return dictionary;
}

std::string SavedServer::connectionTarget() const {
    if (username && !username->empty()) {
        return *username + "@" + hostname;
    }
    return hostname;
}

bool SavedServer::hasSameTarget(const SavedServer& other) const {
    return lowercased(hostname) == lowercased(other.hostname) &&
           lowercased(username.value_or("")) == lowercased(other.username.value_or(""));
}

} // namespace wendar

size_t std::hash<wendar::SavedServer>::operator()(const wendar::SavedServer& server) const noexcept {
    // Starts from the id and folds in every field that equality compares, so equal servers hash
    // alike; the method goes in as its underlying integer.
    size_t seed = std::hash<wendar::UUID>()(server.id);
    wendar::hashCombineValue(seed, server.hostname);
    wendar::hashCombineValue(seed, server.username);
    wendar::hashCombineValue(seed, server.displayName);
    wendar::hashCombine(seed, size_t(server.authentication.method));
    wendar::hashCombineValue(seed, server.authentication.keyFilePath);
    wendar::hashCombineValue(seed, server.authentication.remembersPassword);
    return seed;
}
