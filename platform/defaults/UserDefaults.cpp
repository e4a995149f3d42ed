/*
 * Keeps one application's defaults in memory and mirrors them to a JSON file. The constructor
 * reads the file once; if it cannot be read or decoded, the file is moved aside, or saving is
 * blocked when even that fails. Every change updates values_ under mutex_ and raises changeCount_,
 * and the first change starts a writer thread. That thread copies the whole dictionary, writes it
 * through a temporary file that is renamed into place, then records in writtenCount_ how many
 * changes the write covered, which synchronize() waits for. The typed readers copy a value out
 * through object() and convert it loosely.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/defaults/DefaultsJSONCoding.h"
#include "platform/values/FileDescriptor.h"
#include "platform/values/FileReading.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/UnicodeText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace wendar {

namespace {

constexpr const char* standardApplicationIdentifier = "dev.zorvane.Wendar";

std::string errorText(int error) {
    return std::strerror(error);
}

// A single write() may take only part of the buffer, so the loop goes on until every byte is out
// and retries after EINTR; on failure errno still holds the cause, which writeFile reports.
bool writeAll(int fd, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += size_t(n);
    }
    return true;
}

// Year, month, day, then 'T', hour, minute, second and 'Z', all in UTC and without separators,
// which keeps the name usable as a file name; 32 bytes is more than this format needs.
std::string utcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// A name beside the file that nothing uses yet.
std::filesystem::path asideName(const std::filesystem::path& path) {
    // For ".../defaults.json" this tries "defaults.json.corrupt-<time>", then "-2", "-3" and so on
    // until a name is free; symlink_status counts a dangling symlink as taken too.
    const std::string base = path.string() + ".corrupt-" + utcTimestamp();
    std::filesystem::path candidate = base;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate)); ++n) {
        candidate = base + "-" + std::to_string(n);
    }
    return candidate;
}

// The whole text must be the number: "12" gives 12, while "12x", " 12", "+12", "" or a value out
// of T's range give none (from_chars takes no spaces or '+').
template <typename T> std::optional<T> parseNumber(const std::string& text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The function-local static is initialised once, even with concurrent first calls; the exit
// handler calls standard() only after that initialisation has finished.
UserDefaults& UserDefaults::standard() {
    // Never destroyed: code that runs late at exit may still read settings.
    static UserDefaults* defaults = [] {
        auto* created = new UserDefaults(standardApplicationIdentifier);
        // Changes still on their way to the disk are written before the process ends.
        std::atexit([] { standard().synchronize(); });
        return created;
    }();
    return *defaults;
}

// Only an absolute XDG_CONFIG_HOME is used: with "/cfg" and identifier "app" the path is
// /cfg/app/defaults.json, while an empty or relative value falls back to
// <home>/.config/app/defaults.json.
std::filesystem::path UserDefaults::defaultsFilePath(const std::string& applicationIdentifier) {
    std::filesystem::path configFolder;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        configFolder = xdg;
    } else {
        configFolder = std::filesystem::path(homeDirectory()) / ".config";
    }
    return configFolder / applicationIdentifier / "defaults.json";
}

UserDefaults::UserDefaults(const std::string& applicationIdentifier)
    : UserDefaults(FileLocation{defaultsFilePath(applicationIdentifier)}) {}

// load() runs before any writer thread can exist, so it touches values_ and savingBlocked_ without
// the lock.
UserDefaults::UserDefaults(FileLocation file) : path_(std::move(file.path)) {
    load();
}

// stopping_ is set under the lock so the writer's wait predicate sees it; the writer still writes
// any pending changes before it returns, so join() waits for that last write. If nothing was ever
// changed there is no thread to join.
UserDefaults::~UserDefaults() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

// A missing file leaves the defaults empty with saving allowed. Any other read error, bad JSON or
// a value that does not decode leads to the move-aside path below.
void UserDefaults::load() {
    const FileReading reading = readWholeFile(path_);
    const int error = reading.error;
    // No file (or not even its folder): nothing to read and nothing to protect.
    if (error == ENOENT || error == ENOTDIR) {
        return;
    }
    std::string reason;
    if (error != 0) {
        reason = errorText(error);
    } else {
        try {
            // values_ is assigned only when both parsing and decoding succeed; either one throwing
            // leaves it as it was.
            values_ = defaultsjson::decodeDictionary(nlohmann::json::parse(reading.bytes.begin(), reading.bytes.end()));
            return;
        } catch (const nlohmann::json::exception& e) {
            reason = e.what();
        } catch (const defaultsjson::DecodingError& e) {
            reason = std::string("it holds ") + e.what();
        }
    }
    values_.clear();
    const std::filesystem::path aside = asideName(path_);
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
        std::cout << "UserDefaults: " << path_.string() << " could not be read (" << reason
                  << "); moved it to " << aside.string() << " and started with empty defaults" << std::endl;
        return;
    }
    // errno is saved before writing to the output stream, which may change it.
    const int renameError = errno;
    savingBlocked_ = true;
    std::cout << "UserDefaults: " << path_.string() << " could not be read (" << reason
              << ") nor moved aside (" << errorText(renameError) << "); changes will not be saved"
              << std::endl;
}

// Each call counts as one change, and the notify wakes the writer whether or not it was already
// waiting. When saving is blocked the caller's change has still been made in memory; only the file
// is left alone.
bool UserDefaults::scheduleSave() {
    if (savingBlocked_) {
        return false;
    }
    ++changeCount_;
    if (!writer_.joinable()) {
        writer_ = std::thread([this] { runWriter(); });
    }
    changed_.notify_one();
    return true;
}

// The dictionary is copied under the lock and encoded and written outside it, so readers and
// setters never wait for the disk. If changes 1 to 3 are pending, covered is 3; a change 4 made
// during the write leaves writtenCount_ at 3, so the loop writes again.
void UserDefaults::runWriter() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || writtenCount_ != changeCount_; });
        // Reached only when stopping_ is set and nothing is pending.
        if (writtenCount_ == changeCount_) {
            return;
        }
        const std::uint64_t covered = changeCount_;
        const DefaultsValue::Dictionary snapshot = values_;
        lock.unlock();
        // Strings are meant to be UTF-8; stray bytes are written as U+FFFD rather than
        // making the whole file unwritable.
        const std::string content = defaultsjson::encodeDictionary(snapshot).dump(
                                        2, ' ', false, nlohmann::json::error_handler_t::replace) +
                                    "\n";
        const bool succeeded = writeFile(content);
        lock.lock();
        writtenCount_ = covered;
        // Only the latest write counts: each write holds the whole dictionary, so a success after
        // a failure means the file holds everything up to covered.
        lastWriteSucceeded_ = succeeded;
        written_.notify_all();
    }
}

// Waits for the changes made so far; later changes may already be covered, hence >=. With no
// changes at all, wanted is 0 and the call returns at once with the initial true.
bool UserDefaults::synchronize() {
    std::unique_lock lock(mutex_);
    if (savingBlocked_) {
        return false;
    }
    const std::uint64_t wanted = changeCount_;
    written_.wait(lock, [&] { return writtenCount_ >= wanted; });
    return lastWriteSucceeded_;
}

// The temporary file sits in the same folder so that rename replaces the old file in one step, and
// its name starts with a dot. mkostemp fills in the XXXXXX in place, hence the writable buffer.
bool UserDefaults::writeFile(const std::string& content) {
    const std::filesystem::path folder = path_.parent_path();
    std::string temporary = (folder / ("." + path_.filename().string() + ".XXXXXX")).string();
    std::string failure;
    {
        std::error_code folderError;
        std::filesystem::create_directories(folder, folderError);
        if (folderError) {
            failure = folderError.message();
        }
    }
    int fd = -1;
    if (failure.empty()) {
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            failure = errorText(errno);
            // No file was created, so the clear keeps the cleanup below from unlinking anything.
            temporary.clear();
        }
    }
    if (failure.empty()) {
        FileDescriptor file(fd);
        // The || chain stops at the first call that fails, so errno is that call's error.
        if (::fchmod(file.get(), 0600) != 0 || !writeAll(file.get(), content) || ::fsync(file.get()) != 0) {
            failure = errorText(errno);
        } else if (!file.close()) {
            failure = errorText(errno);
        }
    }
    if (failure.empty() && ::rename(temporary.c_str(), path_.c_str()) != 0) {
        failure = errorText(errno);
    }
    if (!failure.empty()) {
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
        }
        std::cout << "UserDefaults: failed to save " << path_.string() << ": " << failure << std::endl;
        return false;
    }
    // The rename itself must reach the disk too.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure to open or fsync the folder does not change the result.
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
    return true;
}

// A copy is returned under the lock; the typed readers below convert that copy without holding the
// lock.
std::optional<DefaultsValue> UserDefaults::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->is<std::string>()) {
        return std::nullopt;
    }
    return *value->getIf<std::string>();
}

// Checked in this order: true stays true, 0 and 0.0 give false, "YES" gives true, "1.5" gives
// true, "0" and "no" give false.
bool UserDefaults::boolean(const std::string& key) const {
    const auto value = object(key);
    if (!value) {
        return false;
    }
    if (const auto* flag = value->getIf<bool>()) {
        return *flag;
    }
    if (const auto* number = value->getIf<std::int64_t>()) {
        return *number != 0;
    }
    if (const auto* number = value->getIf<double>()) {
        return *number != 0;
    }
    if (const auto* text = value->getIf<std::string>()) {
        const std::string lower = asciiLowercased(*text);
        if (lower == "true" || lower == "yes") {
            return true;
        }
        const auto number = parseNumber<double>(*text);
        return number && *number != 0;
    }
    return false;
}

std::int64_t UserDefaults::integer(const std::string& key) const {
    const auto value = object(key);
    if (!value) {
        return 0;
    }
    if (const auto* number = value->getIf<std::int64_t>()) {
        return *number;
    }
    if (const auto* number = value->getIf<double>()) {
        // Only where the cut value fits; NaN fails both tests.
        return *number > -9.2e18 && *number < 9.2e18 ? std::int64_t(*number) : 0;
    }
    if (const auto* flag = value->getIf<bool>()) {
        return *flag ? 1 : 0;
    }
    if (const auto* text = value->getIf<std::string>()) {
        // "42" gives 42; "4.2", "+5" or "42 " give 0.
        return parseNumber<std::int64_t>(*text).value_or(0);
    }
    return 0;
}

double UserDefaults::doubleValue(const std::string& key) const {
    const auto value = object(key);
    if (!value) {
        return 0;
    }
    if (const auto* number = value->getIf<double>()) {
        return *number;
    }
    if (const auto* number = value->getIf<std::int64_t>()) {
        return double(*number);
    }
    if (const auto* flag = value->getIf<bool>()) {
        return *flag ? 1 : 0;
    }
    if (const auto* text = value->getIf<std::string>()) {
        // "2.5" gives 2.5 and "1e3" gives 1000.
        return parseNumber<double>(*text).value_or(0);
    }
    return 0;
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->is<Bytes>()) {
        return std::nullopt;
    }
    return *value->getIf<Bytes>();
}

std::optional<Date> UserDefaults::date(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->is<Date>()) {
        return std::nullopt;
    }
    return *value->getIf<Date>();
}

std::optional<DefaultsValue::Array> UserDefaults::array(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->is<DefaultsValue::Array>()) {
        return std::nullopt;
    }
    return *value->getIf<DefaultsValue::Array>();
}

std::optional<DefaultsValue::Dictionary> UserDefaults::dictionary(const std::string& key) const {
    const auto value = object(key);
    if (!value || !value->is<DefaultsValue::Dictionary>()) {
        return std::nullopt;
    }
    return *value->getIf<DefaultsValue::Dictionary>();
}

// The value is stored even when saving is blocked; the result only says whether it will reach the
// file.
bool UserDefaults::set(DefaultsValue value, const std::string& forKey) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(forKey, std::move(value));
    return scheduleSave();
}

bool UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) == 0) {
        // Nothing changed, so nothing is written; the result matches what set() would report.
        return !savingBlocked_;
    }
    return scheduleSave();
}

} // namespace wendar
