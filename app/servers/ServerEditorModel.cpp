/*
 * Backs the add and edit server sheet. populateFields loads the original server into the host,
 * name, method, key-path and remember fields, and the keyring answer arrives later through
 * storedPasswordOrNone and applyStoredPassword. updatePasswordControls keeps the password field,
 * its placeholder mask and existingState_ in step with the method and remember choices. result()
 * leaves the password out while the mask or an unanswered keyring read stands, so the stored
 * password is kept. Host suggestions come from the Host lines of the user's ssh config, minus
 * patterns, negations, one excluded host and hosts already saved.
 */
#include "app/servers/ServerEditorModel.h"

#include "platform/values/HomeFolder.h"
#include "platform/values/UnicodeText.h"

#include <fstream>
#include <sstream>

namespace wendar {

namespace {

// Checks UTF-8 structure only: the lead byte gives the length (below 0x80 gives 1, 110xxxxx gives
// 2, 1110xxxx gives 3, 11110xxx gives 4), and each following byte must be 10xxxxxx. For example,
// C3 A9 passes because C3>>5 is 6 and A9>>6 is 2. Any other lead byte, or a sequence cut off at
// the end, fails.
bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Line breaks of every kind end a line: LF, CR, VT, FF, NEL, LS and PS.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR LF pair ends two lines, the second one empty; sshConfigHosts skips empty lines.
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            lines.push_back(std::move(current));
            current.clear();
        } else if (text.compare(i, 2, "\xC2\x85") == 0) {
            lines.push_back(std::move(current));
            current.clear();
            // NEL is two bytes, so one extra step plus the loop's own ++i passes both.
            i += 1;
        } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            lines.push_back(std::move(current));
            current.clear();
            // LS and PS are three bytes each; two extra steps plus ++i pass all three.
            i += 2;
        } else {
            current.push_back(c);
        }
    }
    // The last piece is always pushed, so empty text yields one empty line.
    lines.push_back(std::move(current));
    return lines;
}

// Only spaces and tabs separate words; runs of them collapse, so no word is ever empty.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string current;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!current.empty()) {
                words.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

} // namespace

ServerEditorModel::ServerEditorModel(Mode mode, std::optional<SavedServer> originalServer,
                                     std::vector<SavedServer> existingServers)
    : mode_(mode), originalServer_(std::move(originalServer)), existingServers_(std::move(existingServers)) {}

void ServerEditorModel::populateFields() {
    // Every field is reset first, so a second call does not keep values from the first.
    existingState_ = ExistingPasswordState::none;
    showingMask_ = false;
    passwordEdited_ = false;
    passwordText_.clear();
    const SavedServer* original = originalServer_ ? &*originalServer_ : nullptr;
    hostText_.clear();
    displayNameText_.clear();
    keyPathText_.clear();
    method_ = Method::automatic;
    remember_ = false;
    if (original) {
        hostText_ = original->username && !original->username->empty()
                        ? *original->username + "@" + original->hostname
                        : original->hostname;
        displayNameText_ = original->displayName.value_or("");
        method_ = original->authentication.method;
        if (method_ == Method::keyFile) {
            keyPathText_ = original->authentication.keyFilePath.value_or("");
        }
        if (method_ == Method::password) {
            remember_ = original->authentication.remembersPassword;
        }
    }
    // A read is pending only when storedPasswordServer finds a remembered password to fetch.
    storedPasswordPending_ = storedPasswordServer().has_value();
    updatePasswordControls();
}

std::optional<SavedServer> ServerEditorModel::storedPasswordServer() const {
    // Only a password server that remembers its password has anything in the keyring to show.
    if (originalServer_ && originalServer_->authentication.method == Method::password &&
        originalServer_->authentication.remembersPassword) {
        return originalServer_;
    }
    return std::nullopt;
}

Task<std::optional<std::string>> ServerEditorModel::storedPasswordOrNone(Task<std::optional<std::string>> reading) {
    try {
        // Any exception from the read is swallowed below, giving the same answer as no stored
        // password.
        co_return co_await std::move(reading);
    } catch (const std::exception&) {
        // An unreadable keyring counts as no stored password.
    }
    co_return std::nullopt;
}

void ServerEditorModel::applyStoredPassword(const std::optional<std::string>& stored) {
    storedPasswordPending_ = false;
    // Text the user has already typed wins over a late keyring answer, and no answer changes
    // nothing.
    if (passwordEdited_ || !stored) {
        return;
    }
    // A stored empty password is marked blank, so no mask is shown for it.
    existingState_ = stored->empty() ? ExistingPasswordState::blank : ExistingPasswordState::nonEmpty;
    updatePasswordControls();
}

void ServerEditorModel::selectAuthenticationMethod(Method method) {
    method_ = method;
    updatePasswordControls();
}

void ServerEditorModel::setRememberPassword(bool on) {
    remember_ = on;
    updatePasswordControls();
}

void ServerEditorModel::updatePasswordControls() {
    // Outside password-with-remember, the field has nothing to show, so any text and the mask are
    // cleared.
    if (method_ != Method::password || !remember_) {
        passwordText_.clear();
        showingMask_ = false;
        return;
    }
    if (existingState_ == ExistingPasswordState::nonEmpty) {
        // The mask only fills an empty field, so typed text is never replaced by it.
        if (!showingMask_ && passwordText_.empty()) {
            passwordText_ = passwordPlaceholderMask;
            showingMask_ = true;
        }
    } else if (showingMask_) {
        passwordText_.clear();
        showingMask_ = false;
    }
}

void ServerEditorModel::passwordBeganEditing() {
    passwordEdited_ = true;
    // The first edit removes the mask and forgets the stored state, so the typed text is what gets
    // saved.
    if (showingMask_) {
        showingMask_ = false;
        existingState_ = ExistingPasswordState::none;
        passwordText_.clear();
    }
}

void ServerEditorModel::setPasswordText(std::string text) {
    passwordEdited_ = true;
    passwordText_ = std::move(text);
    showingMask_ = false;
    existingState_ = ExistingPasswordState::none;
}

void ServerEditorModel::pickSuggestionItem(int index) {
    // Item 0 of comboItems is the header, so index n picks suggestedHosts_[n-1]; the header and
    // out-of-range indexes change nothing.
    if (index >= 1 && static_cast<size_t>(index) <= suggestedHosts_.size()) {
        hostText_ = suggestedHosts_[static_cast<size_t>(index) - 1];
    }
}

bool ServerEditorModel::isSaveEnabled() const {
    // A host is always required, and a key-file server also needs a non-blank key path.
    if (trimmingWhitespaceAndNewlines(hostText_).empty()) {
        return false;
    }
    return method_ != Method::keyFile || !trimmingWhitespaceAndNewlines(keyPathText_).empty();
}

ServerEditorModel::Result ServerEditorModel::result() const {
    Result result;
    // Saved before the keyring answered, with no new password begun: what is
    // stored stays, rather than being replaced by the empty field.
    const bool keepsUnreadPassword = storedPasswordPending_ && !passwordEdited_;
    // Skipped while the mask stands for a non-empty stored password: no password in the result
    // means the stored one is kept.
    if (method_ == Method::password && remember_ && !keepsUnreadPassword &&
        !(showingMask_ && existingState_ == ExistingPasswordState::nonEmpty)) {
        result.password = passwordText_;
    }
    SavedServer& server = result.server;
    const auto target = SavedServer::parseTarget(trimmingWhitespaceAndNewlines(hostText_));
    server.hostname = trimmingWhitespaceAndNewlines(target.hostname);
    server.username = nonEmptyTrimmed(target.username);
    server.displayName = nonEmptyTrimmed(displayNameText_);
    server.authentication.method = method_;
    if (method_ == Method::password) {
        server.authentication.remembersPassword = remember_;
    }
    if (method_ == Method::keyFile) {
        if (auto path = nonEmptyTrimmed(keyPathText_)) {
            // Only a leading tilde is expanded; other paths are saved as trimmed.
            server.authentication.keyFilePath = path->starts_with("~") ? expandingTildeInPath(*path) : *path;
        }
    }
    // In add mode, the new server keeps the id it was created with.
    if (mode_ == Mode::edit && originalServer_) {
        server.id = originalServer_->id;
    }
    return result;
}

std::set<std::string> ServerEditorModel::savedServerKeys() const {
    std::set<std::string> keys;
    for (const SavedServer& server : existingServers_) {
        if (auto key = suggestionKey(server.username, server.hostname)) {
            keys.insert(*key);
        }
    }
    // The edited server's own key is removed so that its host can still be suggested while it is
    // being edited.
    if (mode_ == Mode::edit && originalServer_) {
        if (auto key = suggestionKey(originalServer_->username, originalServer_->hostname)) {
            keys.erase(*key);
        }
    }
    return keys;
}

std::vector<std::string> ServerEditorModel::comboItems() const {
    std::vector<std::string> items;
    if (suggestedHosts_.empty()) {
        return items;
    }
    items.push_back(suggestionsHeaderTitle);
    items.insert(items.end(), suggestedHosts_.begin(), suggestedHosts_.end());
    return items;
}

int ServerEditorModel::numberOfVisibleItems() const {
    const auto count = static_cast<int>(suggestedHosts_.size());
    // The count includes the header row. For 0 to 2 hosts, 3 rows are visible; for 3 to 8 hosts,
    // the count plus the header (5 hosts give 6); for more hosts, 10.
    if (count <= 2) {
        return 3;
    }
    if (count <= 8) {
        return count + 1;
    }
    return 10;
}

std::optional<std::string> ServerEditorModel::completedString(const std::string& typed) const {
    // Case-insensitive prefix match that returns the first suggestion in list order; empty text
    // matches the first host, if there is one.
    const std::string prefix = lowercased(typed);
    for (const std::string& host : suggestedHosts_) {
        if (lowercased(host).starts_with(prefix)) {
            return host;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ServerEditorModel::suggestionKey(const std::optional<std::string>& username,
                                                            const std::string& hostname) {
    const std::string host = trimmingWhitespaceAndNewlines(hostname);
    if (host.empty()) {
        return std::nullopt;
    }
    return lowercased(trimmingWhitespaceAndNewlines(username.value_or(""))) + "@" + lowercased(host);
}

std::string ServerEditorModel::sshConfigPath() { return expandingTildeInPath("~/.ssh/config"); }

std::vector<std::string> ServerEditorModel::readSSHConfigHosts(const std::string& path,
                                                               const std::set<std::string>& excluding) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields no suggestions.
    if (!in) {
        return {};
    }
    std::stringstream contents;
    contents << in.rdbuf();
    const std::string text = contents.str();
    // A file that is not valid UTF-8 yields no suggestions at all, rather than partial ones.
    if (!isValidUTF8(text)) {
        return {};
    }
    return sshConfigHosts(text, excluding);
}

std::vector<std::string> ServerEditorModel::sshConfigHosts(const std::string& text,
                                                           const std::set<std::string>& excluding) {
    std::vector<std::string> hosts;
    std::set<std::string> taken;
    for (const std::string& rawLine : splitLines(text)) {
        const std::string line = trimmingWhitespaceAndNewlines(rawLine);
        // Only lines beginning with "host " in any case count; a comment line or any other keyword
        // is skipped.
        if (line.empty() || line[0] == '#' || !lowercased(line).starts_with("host ")) {
            continue;
        }
        const auto words = splitWords(line);
        // Word 0 is the keyword itself. For example, "Host web ALPHA alpha *.lan # x" yields "web"
        // and "ALPHA": "alpha" repeats a key, "*.lan" is a pattern and "#" ends the list.
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word[0] == '#') {
                break;
            }
            if (word.find_first_of("*?") != std::string::npos || word[0] == '!') {
                continue;
            }
            const auto target = SavedServer::parseTarget(word);
            const std::string host = trimmingWhitespaceAndNewlines(target.hostname);
            if (lowercased(host) == excludedCodeHostingHost || host.empty()) {
                continue;
            }
            const auto key = suggestionKey(target.username, target.hostname);
            // Hosts already saved, and repeats within the file, are dropped by comparing their
            // lowercased user@host keys.
            if (!key || excluding.count(*key) || !taken.insert(*key).second) {
                continue;
            }
            // The word is kept as written in the file, not in its key form.
            hosts.push_back(word);
        }
    }
    return hosts;
}

} // namespace wendar
