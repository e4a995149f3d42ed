// Backend logs: what the agent is asked as pages follow logs (LogSubscriptions
// keeps who follows what) and the agent's log lines folded into one bounded
// snapshot per backend.

#include "app/session/BrowserSession.h"

#include "platform/values/Base64.h"
#include "platform/values/UnicodeText.h"

#include <string_view>

namespace wendar {

namespace {

// The text after the prefix split at its first `splits` spaces; the last field
// is the rest.
std::vector<std::string> splitAfter(std::string_view line, std::string_view prefix, size_t splits) {
    // Drops the prefix without checking it, then cuts one field at each of the first `splits`
    // spaces; for example "LOGS web TRUNCATED=0 DATA=QUJD" with splits 2 gives ["web",
    // "TRUNCATED=0", "DATA=QUJD"]. With fewer spaces it returns fewer fields, which is what
    // callers check the count for. Doubled spaces yield empty fields.
    std::string_view rest = line.substr(prefix.size());
    std::vector<std::string> fields;
    while (fields.size() < splits) {
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            break;
        }
        fields.emplace_back(rest.substr(0, space));
        rest.remove_prefix(space + 1);
    }
    fields.emplace_back(rest);
    return fields;
}

// Bytes become text with invalid UTF-8 sequences replaced, so log data of any encoding can be
// stored and shown.
std::string textOfBytes(const Bytes& bytes) { return replacingInvalidUTF8(std::string(bytes.begin(), bytes.end())); }

} // namespace

void BrowserSession::subscribeToBackendLogs(const std::string& consumerToken,
                                            std::optional<std::string> backendIdentifier) {
    // The change says which backend, if any, the agent should stop streaming and which it should
    // start. The stop is sent first, so when a consumer switches backends the old stream is ended
    // before the new one is asked for.
    const LogSubscriptions::Change change = logSubscriptions_.follow(consumerToken, backendIdentifier);
    if (change.stopStreaming) {
        const std::string& identifier = *change.stopStreaming;
        sendAgentCommand("LOG_UNSUBSCRIBE " + identifier + "\n", "LOG_UNSUBSCRIBE " + identifier);
    }
    if (change.startStreaming) {
        const std::string& identifier = *change.startStreaming;
        // The snapshot is made if absent and keeps any earlier contents; it is marked loading with
        // no error until the agent's first LOGS reply goes through storeLogChange.
        BackendLogsSnapshot& snapshot = followedLogSnapshot(identifier);
        snapshot.isLoading = true;
        snapshot.errorMessage.reset();
        trimLogSnapshot(snapshot);
        sendAgentCommand("LOG_SUBSCRIBE " + identifier + " " + std::to_string(logSubscriptionBytes) + "\n",
                         "LOG_SUBSCRIBE " + identifier);
    }
    // Views are refreshed here only when follow reports followsAnother; a start or stop alone
    // leaves the refresh to the later log messages.
    if (change.followsAnother) {
        updateAllBackendLogViews();
    }
}

void BrowserSession::unsubscribeAllBackendLogs() {
    // clear() hands back the backends that were being followed, and each gets its own unsubscribe
    // line.
    for (const std::string& identifier : logSubscriptions_.clear()) {
        sendAgentCommand("LOG_UNSUBSCRIBE " + identifier + "\n", "LOG_UNSUBSCRIBE " + identifier);
    }
}

void BrowserSession::resubscribeBackendLogs() {
    // With nothing followed no command is sent and no view is refreshed.
    if (logSubscriptions_.empty()) {
        return;
    }
    // Every followed backend is asked again. Its stored contents stay in place until the agent's
    // LOGS reply replaces them; only the loading flag and error change.
    for (const std::string& identifier : logSubscriptions_.followedBackends()) {
        BackendLogsSnapshot& snapshot = followedLogSnapshot(identifier);
        snapshot.isLoading = true;
        snapshot.errorMessage.reset();
        sendAgentCommand("LOG_SUBSCRIBE " + identifier + " " + std::to_string(logSubscriptionBytes) + "\n",
                         "LOG_SUBSCRIBE " + identifier);
    }
    updateAllBackendLogViews();
}

void BrowserSession::trimLogSnapshot(BackendLogsSnapshot& snapshot) {
    // Trimming keeps the last maximumContentsBytes bytes. For a limit of 10 and 25 bytes of
    // contents, bytes 15 to 24 remain. The cut can fall inside a multi-byte character, so the kept
    // text passes through replacingInvalidUTF8 again.
    if (snapshot.contents.size() <= BackendLogsSnapshot::maximumContentsBytes) {
        return;
    }
    snapshot.contents =
        replacingInvalidUTF8(std::string_view(snapshot.contents).substr(snapshot.contents.size() -
                                                                        BackendLogsSnapshot::maximumContentsBytes));
    snapshot.isTruncated = true;
}

BackendLogsSnapshot& BrowserSession::followedLogSnapshot(const std::string& identifier) {
    // try_emplace adds a default snapshot only when none exists; the identifier is written just on
    // that insert.
    auto [entry, inserted] = backendLogSnapshots_.try_emplace(identifier);
    if (inserted) {
        entry->second.identifier = identifier;
    }
    return entry->second;
}

// Used for messages from the agent: an existing snapshot is returned, and a new one is made only
// while fewer than maximumBackendLogSnapshots exist. Otherwise the message is logged and null
// tells the caller to drop it. followedLogSnapshot, used when subscribing, does not apply this
// cap.
BackendLogsSnapshot* BrowserSession::logSnapshot(const std::string& identifier) {
    if (auto found = backendLogSnapshots_.find(identifier); found != backendLogSnapshots_.end()) {
        return &found->second;
    }
    if (backendLogSnapshots_.size() >= maximumBackendLogSnapshots) {
        log("Ignoring logs of backend '" + identifier + "': too many backend logs");
        return nullptr;
    }
    return &followedLogSnapshot(identifier);
}

void BrowserSession::storeLogChange(BackendLogsSnapshot& snapshot) {
    // Every log handler ends here: it stamps the time, ends loading, bounds the contents and
    // refreshes all log views.
    snapshot.lastUpdated = currentDate();
    snapshot.isLoading = false;
    trimLogSnapshot(snapshot);
    updateAllBackendLogViews();
}

void BrowserSession::handleLogsMessage(const std::string& line) {
    // Expected form: "LOGS <identifier> TRUNCATED=<flag> DATA=<base64>", split into exactly three
    // fields.
    const std::vector<std::string> fields = splitAfter(line, "LOGS ", 2);
    if (fields.size() != 3) {
        log("Malformed LOGS message '" + line + "'");
        return;
    }
    if (fields[0].empty()) {
        log("LOGS missing identifier '" + line + "'");
        return;
    }
    if (!fields[1].starts_with("TRUNCATED=")) {
        log("LOGS missing TRUNCATED token '" + line + "'");
        return;
    }
    if (!fields[2].starts_with("DATA=")) {
        log("LOGS missing DATA token '" + line + "'");
        return;
    }
    // Only "1" or "true" in any case marks the snapshot truncated; any other value, empty
    // included, counts as false.
    const std::string flag = fields[1].substr(std::string_view("TRUNCATED=").size());
    // substr(5) skips "DATA=". Base64 that fails to decode still replaces the snapshot, with empty
    // contents.
    std::optional<Bytes> data = base64Decoded(std::string_view(fields[2]).substr(5));
    // The snapshot is looked up only after every check passed, so a malformed line never creates
    // one.
    BackendLogsSnapshot* snapshot = logSnapshot(fields[0]);
    if (!snapshot) {
        return;
    }
    snapshot->contents = data ? textOfBytes(*data) : std::string();
    snapshot->isTruncated = flag == "1" || lowercased(flag) == "true";
    snapshot->errorMessage.reset();
    storeLogChange(*snapshot);
}

void BrowserSession::handleLogsAppendMessage(const std::string& line) {
    // Expected form: "LOGS_APPEND <identifier> DATA=<base64>"; one split, so spaces inside the
    // data stay in the second field.
    const std::vector<std::string> fields = splitAfter(line, "LOGS_APPEND ", 1);
    if (fields.size() != 2) {
        log("Malformed LOGS_APPEND message '" + line + "'");
        return;
    }
    if (fields[0].empty()) {
        log("LOGS_APPEND missing identifier '" + line + "'");
        return;
    }
    if (!fields[1].starts_with("DATA=")) {
        log("LOGS_APPEND missing DATA token '" + line + "'");
        return;
    }
    std::optional<Bytes> data = base64Decoded(std::string_view(fields[1]).substr(5));
    // Unlike LOGS, bad base64 here leaves the snapshot untouched.
    if (!data) {
        log("LOGS_APPEND contains invalid base64 '" + line + "'");
        return;
    }
    BackendLogsSnapshot* snapshot = logSnapshot(fields[0]);
    if (!snapshot) {
        return;
    }
    // Appended text may exceed the limit; storeLogChange trims it and marks the snapshot
    // truncated.
    snapshot->contents += textOfBytes(*data);
    snapshot->errorMessage.reset();
    storeLogChange(*snapshot);
}

void BrowserSession::handleLogsResetMessage(const std::string& line) {
    // Everything after the prefix, spaces included, is taken as the identifier.
    BackendLogsSnapshot* snapshot = logSnapshot(line.substr(std::string_view("LOGS_RESET ").size()));
    if (!snapshot) {
        return;
    }
    snapshot->contents.clear();
    snapshot->isTruncated = false;
    snapshot->errorMessage.reset();
    storeLogChange(*snapshot);
}

void BrowserSession::handleLogsErrorMessage(const std::string& line) {
    // The message after the identifier may contain spaces. splitAfter always returns at least one
    // field, so fields[0] exists.
    const std::vector<std::string> fields = splitAfter(line, "LOGS_ERROR ", 1);
    if (fields[0].empty()) {
        log("LOGS_ERROR missing identifier '" + line + "'");
        return;
    }
    BackendLogsSnapshot* snapshot = logSnapshot(fields[0]);
    if (!snapshot) {
        return;
    }
    // With no space after the identifier the default text is used; "LOGS_ERROR web " with a
    // trailing space yields an empty second field and so an empty message.
    snapshot->errorMessage = fields.size() > 1 ? fields[1] : std::string("Unable to fetch logs");
    storeLogChange(*snapshot);
}

} // namespace wendar
