/*
 * Keeps one server's live port mappings in two maps that addMapping, removeMapping and
 * clearMappings change together, and keeps the history of used endpoints both in memory and in the
 * defaults. loadHistory reads the stored JSON array, folds into each entry that names a favicon
 * file the bytes of that file once they match their digest, and sets aside the elements it cannot
 * read. saveHistory writes the entries and then those elements back as one array. Each history
 * change (recordUse, setFavicon, setTitle, removeEntry, setBackendIdentifier) edits history_ and
 * then calls saveHistory when it has changed something.
 */
#include "app/session/PortForwards.h"

#include "platform/defaults/UserDefaults.h"
#include "platform/values/Base64.h"
#include "platform/values/ContentDigest.h"
#include "platform/values/FileDescriptor.h"
#include "platform/values/FileReading.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/UnicodeText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace wendar {

namespace {

// The member that names a favicon file; readEntry takes it out before decoding, so entries saved
// from history_ no longer carry it.
constexpr const char* faviconFileMember = "faviconFile";

} // namespace

std::string PortForwards::faviconFolder(const std::string& serverID) {
    return userCacheDirectory() + "/wendar/favicons/" + serverID;
}

PortForwards::PortForwards(UserDefaults& defaults, std::string historyKey, std::string faviconFolder, Log log)
    : defaults_(defaults), historyKey_(std::move(historyKey)), faviconFolder_(std::move(faviconFolder)),
      log_(std::move(log)) {}

// --- Live mappings

void PortForwards::addMapping(const RemoteEndpoint& endpoint, int32_t localPort) {
    // Both maps are overwritten: a second port for the same endpoint replaces the forward entry,
    // while the first port keeps its reverse entry, which is why removeMapping checks the port
    // before erasing the forward entry.
    mappings_[endpoint] = localPort;
    reverseMappings_[localPort] = endpoint;
}

std::optional<PortForwards::RemoteEndpoint> PortForwards::removeMapping(int32_t localPort) {
    auto reverse = reverseMappings_.find(localPort);
    if (reverse == reverseMappings_.end()) {
        return std::nullopt;
    }
    RemoteEndpoint endpoint = reverse->second;
    // Only when it maps to this port: a newer forward of the endpoint stays tracked.
    auto forward = mappings_.find(endpoint);
    if (forward != mappings_.end() && forward->second == localPort) {
        mappings_.erase(forward);
    }
    reverseMappings_.erase(reverse);
    return endpoint;
}

void PortForwards::clearMappings() {
    mappings_.clear();
    reverseMappings_.clear();
}

// --- History: storage

void PortForwards::loadHistory() {
    // Cleared first, so each early return below leaves an empty history rather than the entries of
    // an earlier load.
    history_.clear();
    unreadableElements_.clear();
    // No stored value means an empty history, with no log line.
    std::optional<Bytes> stored = defaults_.data(historyKey_);
    if (!stored) {
        return;
    }
    nlohmann::json array;
    try {
        array = nlohmann::json::parse(stored->begin(), stored->end());
        if (!array.is_array()) {
            throw std::runtime_error("the stored value is not an array");
        }
    } catch (const std::exception& error) {
        // The stored value stays as it is; only a newly recorded use replaces it.
        log_(std::string("Failed to decode port forward history: ") + error.what());
        return;
    }
    std::vector<HistoryEntry> entries;
    // Set when any element names a favicon file, even one whose entry then fails to read; only
    // then is the history stored again below.
    bool namedFaviconFiles = false;
    for (const nlohmann::json& element : array) {
        try {
            namedFaviconFiles |= element.is_object() && element.contains(faviconFileMember);
            entries.push_back(readEntry(element));
        } catch (const std::exception& error) {
            // Kept as it is and written back: the others load all the same.
            log_(std::string("Failed to decode port forward history: ") + error.what());
            unreadableElements_.push_back(element);
        }
    }
    // Newest first by lastUsed; the sort is stable, so entries with equal times keep their stored
    // order, and the unreadable elements are left out of the sort.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.lastUsed > b.lastUsed; });
    history_ = std::move(entries);
    // Saving here writes the favicon bytes inline and leaves the file names out of the readable
    // entries, so the next load takes the plain path of readEntry.
    if (namedFaviconFiles) {
        // The favicons read from their files go into the stored value at once:
        // from now on the history does without the favicon folder.
        saveHistory();
    }
}

PortForwards::HistoryEntry PortForwards::readEntry(const nlohmann::json& element) const {
    // Elements without a favicon file name, objects or not, are decoded by fromJSON alone.
    if (!element.is_object() || !element.contains(faviconFileMember)) {
        return HistoryEntry::fromJSON(element);
    }
    // The name is copied aside and then erased from a copy of the element, so fromJSON never sees
    // the file name member.
    nlohmann::json plain = element;
    const nlohmann::json name = plain[faviconFileMember];
    plain.erase(faviconFileMember);
    HistoryEntry entry = HistoryEntry::fromJSON(plain);
    // A null name means no favicon and gets no log line, while any other non-text name is logged;
    // in both cases the entry still loads.
    if (name.is_string()) {
        if (std::optional<Bytes> favicon = readFaviconFile(name.get<std::string>(), entry.endpoint)) {
            entry.faviconData = std::move(favicon);
        }
    } else if (!name.is_null()) {
        log_("Favicon of " + entry.endpoint.description() + " not read: its file name is not text");
    }
    if (!entry.faviconData) {
        // A source without its favicon would refuse every address-bar favicon for good.
        entry.faviconSource.reset();
    }
    return entry;
}

FileDescriptor PortForwards::openFaviconFolder() const {
    // A link in the folder's place could lead reads, writes and the clean-up elsewhere.
    return FileDescriptor(::open(faviconFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<Bytes> PortForwards::readFaviconFile(const std::string& name,
                                                   const RemoteEndpoint& endpoint) const {
    // Used only in log lines; the file itself is opened relative to the folder descriptor.
    const std::string path = faviconFolder_ + "/" + name;
    auto failed = [&](const std::string& why) {
        log_("Favicon of " + endpoint.description() + " not read from " + path + ": " + why);
        return std::nullopt;
    };
    // The name comes from the stored file: only a digest may become a path.
    if (!isSHA256Hex(name)) {
        log_("Favicon of " + endpoint.description() + " not read: \"" + name + "\" is no favicon file name");
        return std::nullopt;
    }
    const FileDescriptor folder = openFaviconFolder();
    // The errno of the failed open is read at once: ELOOP (a link refused by O_NOFOLLOW) and
    // ENOTDIR (refused by O_DIRECTORY) share one message.
    if (!folder.isValid()) {
        return failed(errno == ELOOP || errno == ENOTDIR ? std::string("the favicon folder is no real folder")
                                                         : std::string(std::strerror(errno)));
    }
    // Non-blocking: a FIFO or a device in the folder must not hold up the caller.
    FileDescriptor file(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.isValid()) {
        return failed(std::strerror(errno));
    }
    // fstat on the open descriptor, not stat on the path, so the file that is checked is the one
    // that is read.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return failed(std::strerror(errno));
    }
    // A FIFO or device opened without blocking is refused here, before any read.
    if (!S_ISREG(status.st_mode)) {
        return failed("not a regular file");
    }
    Bytes bytes;
    // A non-zero result is taken as an errno value for the log line; the read stops at
    // maximumFaviconBytes.
    if (const int failure = readToEnd(file.get(), bytes, maximumFaviconBytes); failure != 0) {
        return failed(std::strerror(failure));
    }
    // The name is the SHA-256 hex digest of the bytes, so any content that differs from it is
    // refused.
    if (sha256Hex(bytes) != name) {
        return failed("the file was changed");
    }
    return bytes;
}

void PortForwards::saveHistory() {
    // The favicons are most of the stored bytes. Each goes into the text as its
    // Base64 once, not through a JSON value and its escaping, which would copy
    // it several times over on the main thread.
    std::size_t expectedSize = 2;
    // The estimate is only for reserve: 2 for the brackets, 256 per entry for its other members,
    // and Base64's four characters per three bytes plus slack. For example, a 3000-byte favicon
    // adds 3000/3*4+4 = 4004 against its 4000 Base64 characters.
    for (const HistoryEntry& entry : history_) {
        expectedSize += 256 + (entry.faviconData ? entry.faviconData->size() / 3 * 4 + 4 : 0);
    }
    std::string text;
    text.reserve(expectedSize);
    text += '[';
    auto separate = [&text] {
        // More than the opening bracket means an element is already written, so a comma goes
        // first.
        if (text.size() > 1) {
            text += ',';
        }
    };
    try {
        for (HistoryEntry& entry : history_) {
            // The favicon is taken out so toJSON encodes the entry without it; it is spliced back
            // in as text below.
            std::optional<Bytes> favicon = std::exchange(entry.faviconData, std::nullopt);
            std::string element;
            try {
                element = entry.toJSON().dump();
            } catch (...) {
                // Put back before rethrowing, so a failed save leaves the in-memory entry with its
                // favicon.
                entry.faviconData = std::move(favicon);
                throw;
            }
            entry.faviconData = std::move(favicon);
            if (entry.faviconData) {
                // The dump of an object ends in its closing brace; replacing that brace appends
                // faviconData as one more member, and Base64 text needs no JSON escaping.
                element.pop_back(); // the closing brace
                element += ",\"faviconData\":\"";
                element += base64Encoded(*entry.faviconData);
                element += "\"}";
            }
            separate();
            text += element;
        }
        // Elements that loadHistory could not read are written back unchanged after the entries,
        // so they are not lost.
        for (const nlohmann::json& element : unreadableElements_) {
            separate();
            text += element.dump();
        }
    } catch (const std::exception&) {
        // Nothing is stored when the history cannot be encoded.
        return;
    }
    text += ']';
    // Only a complete array reaches the defaults; an encoding failure returns before this line and
    // keeps the value stored before.
    defaults_.set(Bytes(text.begin(), text.end()), historyKey_);
}

// --- History: changes

std::vector<PortForwards::HistoryEntry> PortForwards::recordUse(const RemoteEndpoint& endpoint,
                                                                int32_t localPort,
                                                                const std::optional<std::string>& backend,
                                                                Date now) {
    auto existing = std::find_if(history_.begin(), history_.end(),
                                 [&](const auto& entry) { return entry.endpoint == endpoint; });
    HistoryEntry entry;
    if (existing != history_.end()) {
        // A copied existing entry keeps its title, favicon and their sources; only the port, the
        // time and, when given, the backend change.
        entry = *existing;
        history_.erase(existing);
        entry.localPort = localPort;
        entry.lastUsed = now;
        if (backend) {
            entry.backendIdentifier = backend;
        }
    } else {
        entry.endpoint = endpoint;
        entry.localPort = localPort;
        entry.lastUsed = now;
        entry.backendIdentifier = backend;
    }
    // Inserting at the front keeps the newest-first order without sorting again.
    history_.insert(history_.begin(), std::move(entry));

    std::vector<HistoryEntry> dropped;
    // With 20 entries already present and a new endpoint, the insert makes 21 and the last, least
    // recently used entry is returned as dropped; a reused endpoint never grows the history.
    if (history_.size() > historyLimit) {
        dropped.assign(history_.begin() + historyLimit, history_.end());
        history_.resize(historyLimit);
    }
    saveHistory();
    return dropped;
}

bool PortForwards::setFavicon(const RemoteEndpoint& endpoint, Bytes data, FaviconSource source) {
    auto entry =
        std::find_if(history_.begin(), history_.end(), [&](const auto& e) { return e.endpoint == endpoint; });
    if (entry == history_.end()) {
        return false;
    }
    // The data is not compared with the favicon already stored, and every other pair of sources
    // replaces it, including a start-page favicon over an address-bar one.
    if (source == FaviconSource::addressBar && entry->faviconSource == FaviconSource::startPage) {
        return false;
    }
    entry->faviconData = std::move(data);
    entry->faviconSource = source;
    saveHistory();
    return true;
}

bool PortForwards::setTitle(const RemoteEndpoint& endpoint, const std::optional<std::string>& title,
                            TitleSource source) {
    auto entry =
        std::find_if(history_.begin(), history_.end(), [&](const auto& e) { return e.endpoint == endpoint; });
    if (entry == history_.end()) {
        return false;
    }
    // A missing title and a whitespace-only one both become empty, which clears the title for the
    // user and is refused for pages.
    const std::string trimmed = title ? trimmingWhitespaceAndNewlines(*title) : std::string();
    if (source == TitleSource::user) {
        if (!trimmed.empty()) {
            entry->title = trimmed;
            entry->titleSource = TitleSource::user;
        } else {
            // Page titles apply again afterwards.
            entry->title.reset();
            entry->titleSource.reset();
        }
    } else {
        // A page title is refused when it is empty, when the user has set a title, or when an
        // address-bar title would replace a start-page one.
        if (trimmed.empty() || entry->titleSource == TitleSource::user ||
            (source == TitleSource::addressBar && entry->titleSource == TitleSource::startPage)) {
            return false;
        }
        entry->title = trimmed;
        entry->titleSource = source;
    }
    saveHistory();
    return true;
}

bool PortForwards::removeEntry(const RemoteEndpoint& endpoint) {
    auto entry =
        std::find_if(history_.begin(), history_.end(), [&](const auto& e) { return e.endpoint == endpoint; });
    if (entry == history_.end()) {
        return false;
    }
    history_.erase(entry);
    saveHistory();
    return true;
}

bool PortForwards::setBackendIdentifier(const RemoteEndpoint& endpoint,
                                        const std::string& backendIdentifier) {
    bool changed = false;
    for (HistoryEntry& entry : history_) {
        // The loop covers every match, in case the stored history held more than one; changed is
        // true only when some value differed, so an unchanged tag is not stored again.
        if (entry.endpoint == endpoint && entry.backendIdentifier != backendIdentifier) {
            entry.backendIdentifier = backendIdentifier;
            changed = true;
        }
    }
    if (changed) {
        saveHistory();
    }
    return changed;
}

std::optional<int32_t> PortForwards::historyLocalPort(const RemoteEndpoint& endpoint) const {
    // The first match is the most recently used entry, because history_ is kept newest first.
    for (const HistoryEntry& entry : history_) {
        if (entry.endpoint == endpoint) {
            return entry.localPort;
        }
    }
    return std::nullopt;
}

bool PortForwards::isInHistory(const RemoteEndpoint& endpoint) const {
    return historyLocalPort(endpoint).has_value();
}

} // namespace wendar
