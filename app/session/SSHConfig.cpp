/*
 * Turns the reply dictionary of a getSSHConfig request into an SSHConfig and defines the errors
 * that refuse it. parse awaits the reply from the processes client and hands it to fromReply.
 * fromReply throws missingRequiredFields for any absent or wrongly typed required member or an
 * unusable port, while an optional string of another kind reads as absent. text gives the case
 * name, adding the status and quoted message for processFailed.
 */
#include "app/session/SSHConfig.h"

#include <limits>

namespace wendar {

SSHConfigError::SSHConfigError(Case errorCase, int32_t status, std::string description)
    : case_(errorCase), status_(status), description_(std::move(description)) {}

SSHConfigError SSHConfigError::processFailed(int32_t status, std::string message) {
    return SSHConfigError(Case::processFailed, status, std::move(message));
}

std::string SSHConfigError::text() const {
    switch (case_) {
    case Case::processFailed:
        return "processFailed(status: " + std::to_string(status_) + ", message: " + quotedErrorPayload(description_) + ")";
    case Case::invalidOutput:
        return "invalidOutput";
    case Case::missingRequiredFields:
        // break leaves the switch, so the return after it covers this case and any value outside
        // the enum.
        break;
    }
    return "missingRequiredFields";
}

SSHConfigError SSHConfigError::invalidOutput() {
    return SSHConfigError(Case::invalidOutput, 0, "Failed to parse SSH config.");
}

SSHConfigError SSHConfigError::missingRequiredFields() {
    return SSHConfigError(Case::missingRequiredFields, 0, "Missing required SSH config fields.");
}

namespace {

// nullptr for an absent key, which callers treat like a value of the wrong kind.
const ipc::Value* member(const ipc::Dictionary& dictionary, const char* key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

const std::string& requiredString(const ipc::Dictionary& dictionary, const char* key) {
    const ipc::Value* value = member(dictionary, key);
    if (!value || value->kind() != ipc::Value::Kind::string) {
        throw SSHConfigError::missingRequiredFields();
    }
    return value->asString();
}

std::optional<std::string> optionalString(const ipc::Dictionary& dictionary, const char* key) {
    const ipc::Value* value = member(dictionary, key);
    if (!value || value->kind() != ipc::Value::Kind::string) {
        return std::nullopt;
    }
    return value->asString();
}

} // namespace

SSHConfig SSHConfig::fromReply(const ipc::Dictionary& dictionary) {
    SSHConfig config;
    config.hostname = requiredString(dictionary, "hostname");

    const ipc::Value* port = member(dictionary, "port");
    if (!port) {
        throw SSHConfigError::missingRequiredFields();
    }
    // A number that no signed 32-bit port can hold (or no number at all, such
    // as NaN) is not a usable port: the reply is refused like a missing one.
    constexpr int64_t lowest = std::numeric_limits<int32_t>::min();
    constexpr int64_t highest = std::numeric_limits<int32_t>::max();
    switch (port->kind()) {
    case ipc::Value::Kind::int32:
    // Both integer kinds are read as 64-bit values; only the signed 32-bit range is checked here,
    // not any narrower port range.
    case ipc::Value::Kind::int64: {
        const int64_t value = port->asInt64();
        if (value < lowest || value > highest) {
            throw SSHConfigError::missingRequiredFields();
        }
        config.port = static_cast<int32_t>(value);
        break;
    }
    case ipc::Value::Kind::floating: {
        const double value = port->asDouble();
        // The comparisons are false for NaN; the bounds are exact in a double.
        if (!(value > double(lowest) - 1 && value < double(highest) + 1)) {
            throw SSHConfigError::missingRequiredFields();
        }
        // The cast truncates toward zero, so 22.9 becomes 22 and -2147483648.5 becomes the lowest
        // value; the open bounds above exclude every value whose truncation would fall outside the
        // range.
        config.port = static_cast<int32_t>(value);
        break;
    }
    default:
        throw SSHConfigError::missingRequiredFields();
    }

    config.user = requiredString(dictionary, "user");

    const ipc::Value* identityFiles = member(dictionary, "identityFiles");
    // An empty array is accepted and leaves identityFiles empty, but a single non-string element
    // refuses the whole reply.
    if (!identityFiles || identityFiles->kind() != ipc::Value::Kind::array) {
        throw SSHConfigError::missingRequiredFields();
    }
    for (const ipc::Value& file : identityFiles->asArray()) {
        if (file.kind() != ipc::Value::Kind::string) {
            throw SSHConfigError::missingRequiredFields();
        }
        config.identityFiles.push_back(file.asString());
    }

    // Absent or non-string values become nullopt instead of failing.
    config.existingIdentityFile = optionalString(dictionary, "existingIdentityFile");
    config.knownHostsFile = optionalString(dictionary, "knownHostsFile");
    return config;
}

Task<SSHConfig> SSHConfig::parse(KestroProcessesClient processes, std::string forDestination) {
    // An SSHConfigError thrown by fromReply leaves this coroutine instead of a config.
    ipc::Dictionary reply = co_await processes.getSSHConfig(forDestination);
    co_return fromReply(reply);
}

} // namespace wendar
