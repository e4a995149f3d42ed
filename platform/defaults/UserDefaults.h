#pragma once

#include "platform/defaults/DefaultsValue.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace wendar {

// The user defaults of one application: values under text keys, kept in memory
// and saved to one JSON file, $XDG_CONFIG_HOME/<application identifier>/defaults.json
// (~/.config/... when XDG_CONFIG_HOME is unset, empty or relative). The file
// format of the values is told in DefaultsJSONCoding.h.
//
// Saving. A change takes effect in memory at once; the whole file is then written
// by a writer thread of this object, so that callers on the main thread never wait
// for the disk. Changes made while a write is under way go out together in the
// next one. Each write goes into a temporary file in the same folder, flushed to
// the disk, then renamed over the old file, so that a reader (or a crash) sees
// either the old or the new file, never a part of one. When the write fails the
// old file stays as it was, the change is still kept in memory for this run, and
// a line is written to standard output. synchronize() waits for the file; the
// destructor, and for standard() the process's exit, write what is still pending.
//
// Damaged files. A file that cannot be read or is not valid defaults JSON is
// moved aside to "defaults.json.corrupt-<UTC time>" (a line on standard output
// says where) and the defaults start empty; the next change writes a new file.
// If it cannot even be moved aside, it is left alone and changes are kept in
// memory only, so the damaged file is never replaced unseen.
//
// Thread-safe: every operation takes one internal lock; values are copied out.
// The file is read once, at construction; other processes' writes are not seen.
class UserDefaults {
public:
    // The shared defaults of the application, identifier "dev.zorvane.Wendar",
    // created on first use (XDG_CONFIG_HOME and HOME are read then) and kept for
    // the life of the process.
    static UserDefaults& standard();

    // The defaults of the application with this identifier, at defaultsFilePath().
    explicit UserDefaults(const std::string& applicationIdentifier);

    // Defaults kept in exactly this file (for tests and tools).
    struct FileLocation {
        std::filesystem::path path;
    };
    explicit UserDefaults(FileLocation file);

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    static std::filesystem::path defaultsFilePath(const std::string& applicationIdentifier);
    const std::filesystem::path& filePath() const { return path_; }

    // The stored value, of whatever kind; none when the key has no value.
    std::optional<DefaultsValue> object(const std::string& key) const;

    // Typed readers. Each gives its neutral answer when the key has no value or
    // the value cannot be read as asked.
    //   string      a string value; none otherwise
    //   boolean     a Boolean; a number other than 0; a string "true"/"yes" (any
    //               case) or a decimal number other than 0; false otherwise
    //   integer     an integer; a double cut towards zero (when in range); a Boolean
    //               as 0 or 1; a string holding a decimal integer; 0 otherwise
    //   doubleValue a double or integer; a Boolean as 0 or 1; a string holding a
    //               number; 0 otherwise
    //   data, date, array, dictionary: a value of exactly that kind; none otherwise
    std::optional<std::string> string(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double doubleValue(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    std::optional<Date> date(const std::string& key) const;
    std::optional<DefaultsValue::Array> array(const std::string& key) const;
    std::optional<DefaultsValue::Dictionary> dictionary(const std::string& key) const;

    // Stores the value and has the file saved. Returns false when the file cannot
    // take changes at all (a damaged file left in place); a failed write is only
    // known after synchronize().
    bool set(DefaultsValue value, const std::string& forKey);
    bool removeObject(const std::string& key);

    // Waits until every change made so far has been written, or its write has
    // failed; returns whether the file holds them.
    bool synchronize();

    ~UserDefaults();

private:
    void load();
    // REQUIRES: mutex_ held.
    bool scheduleSave();
    void runWriter();
    bool writeFile(const std::string& content);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    DefaultsValue::Dictionary values_;
    // A damaged file that could not be moved aside: never overwrite it.
    bool savingBlocked_ = false;

    // The writer: changes are counted, and the count that the last write covered
    // tells synchronize() when to stop waiting.
    std::condition_variable changed_;
    std::condition_variable written_;
    std::uint64_t changeCount_ = 0;
    std::uint64_t writtenCount_ = 0;
    bool lastWriteSucceeded_ = true;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace wendar
