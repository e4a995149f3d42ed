#include "shared/WebappRepositoryReader.h"

#include "shared/BoundedReadVfs.h"
#include "shared/KestroProcessesClient.h"
#include "platform/ipc/IpcError.h"
#include "platform/values/UnicodeText.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

namespace wendar {

namespace {

struct DatabaseCloser {
    void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A failure of the file rather than of a statement (a lock that is not
// given, a file that cannot be opened or read, one that is no database): it
// may come from whichever statement first touched the file, so the read names
// the file instead.
struct FileFailure {
    std::string message;
};

bool isFileFailure(int code) {
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void fail(sqlite3* database, const std::string& what) {
    if (database && isFileFailure(sqlite3_extended_errcode(database))) {
        throw FileFailure{sqlite3_errmsg(database)};
    }
    std::string message = what;
    if (database) {
        message += ": ";
        message += sqlite3_errmsg(database);
    }
    throw WebappRepositoryReaderError::database(message);
}

void execute(sqlite3* database, const char* sql) {
    if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(database, sql);
    }
}

// One statement's rows, with its columns looked up by name.
class RowReader {
public:
    RowReader(sqlite3* database, const char* sql) : database_(database), sql_(sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK) {
            fail(database, sql);
        }
        statement_.reset(raw);
    }
    bool step() {
        const int result = sqlite3_step(statement_.get());
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            fail(database_, sql_);
        }
        return false;
    }
    int column(const char* name) const {
        const int count = sqlite3_column_count(statement_.get());
        for (int index = 0; index < count; ++index) {
            if (std::string_view(sqlite3_column_name(statement_.get(), index)) == name) {
                return index;
            }
        }
        throw WebappRepositoryReaderError::database(std::string("no such column: ") + name);
    }
    int type(int column) const { return sqlite3_column_type(statement_.get(), column); }
    [[noreturn]] void badValue(int column, const char* expected) const {
        std::string found = type(column) == SQLITE_NULL ? "NULL" : "a value of another kind";
        throw WebappRepositoryReaderError::database(std::string("column ") +
                                                    sqlite3_column_name(statement_.get(), column) + " holds " +
                                                    found + " where " + expected + " was expected");
    }
    std::string text(int column) const {
        if (type(column) != SQLITE_TEXT) {
            badValue(column, "text");
        }
        const auto* bytes = sqlite3_column_text(statement_.get(), column);
        return std::string(reinterpret_cast<const char*>(bytes), size_t(sqlite3_column_bytes(statement_.get(), column)));
    }
    int64_t integer(int column) const {
        if (type(column) != SQLITE_INTEGER) {
            badValue(column, "an integer");
        }
        return sqlite3_column_int64(statement_.get(), column);
    }
    Date date(int column) const {
        std::optional<Date> date;
        switch (type(column)) {
        case SQLITE_INTEGER:
            date = dateWithTimeIntervalSince1970(double(sqlite3_column_int64(statement_.get(), column)));
            break;
        case SQLITE_FLOAT:
            date = dateWithTimeIntervalSince1970(sqlite3_column_double(statement_.get(), column));
            break;
        case SQLITE_TEXT:
            date = WebappRepositoryReader::dateFromText(text(column));
            break;
        default:
            break;
        }
        if (!date) {
            badValue(column, "a date");
        }
        return *date;
    }

private:
    sqlite3* database_;
    const char* sql_;
    Statement statement_;
};

// Throws unless `name` is missing (the read then fails on it) or an ordinary
// table of the main schema.
void requireTable(sqlite3* database, const std::string& name) {
    const std::string sql = "PRAGMA main.table_list('" + name + "')";
    RowReader tables(database, sql.c_str());
    const int type = tables.column("type");
    while (tables.step()) {
        const std::string kind = tables.text(type);
        if (kind != "table") {
            const std::string what = kind == "view" ? "a view" : kind == "virtual" ? "a virtual table" : kind;
            throw WebappRepositoryReaderError::database(name + " is " + what + ", not a stored table");
        }
    }
}

// The database header's write version: 2 for WAL mode.
bool isInWalMode(int fd) {
    unsigned char header[100];
    return ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header) &&
           std::memcmp(header, "SQLite format 3", 16) == 0 && header[19] == 2;
}

// The path that sqlite makes of /proc/self/fd/N.
std::string resolvedPath(int fd) {
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, std::size_t(length)) : std::string();
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// A regular file (not a link to one) that can be opened for reading.
bool isReadableRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

// Reads exactly `count` digits at `position`; none when any is missing.
std::optional<int> digits(std::string_view text, size_t& position, size_t count) {
    if (position + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t index = 0; index < count; ++index) {
        const char c = text[position + index];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    position += count;
    return value;
}

bool take(std::string_view text, size_t& position, char expected) {
    if (position < text.size() && text[position] == expected) {
        ++position;
        return true;
    }
    return false;
}

// "HH:MM" with an hour up to 23 and a minute up to 59, as a time and as a zone offset are written.
std::optional<std::pair<int, int>> hoursAndMinutes(std::string_view text, size_t& position) {
    auto hour = digits(text, position, 2);
    if (!hour || !take(text, position, ':')) {
        return std::nullopt;
    }
    auto minute = digits(text, position, 2);
    if (!minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    return std::make_pair(*hour, *minute);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

std::optional<Date> WebappRepositoryReader::dateFromText(std::string_view text) {
    if (text.size() < 5) {
        return std::nullopt;
    }
    size_t position = 0;
    auto year = digits(text, position, 4);
    if (!year || !take(text, position, '-')) {
        return std::nullopt;
    }
    auto month = digits(text, position, 2);
    if (!month || !take(text, position, '-')) {
        return std::nullopt;
    }
    auto day = digits(text, position, 2);
    if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    int hour = 0, minute = 0, second = 0, milliseconds = 0;
    if (take(text, position, 'T') || take(text, position, ' ')) {
        auto time = hoursAndMinutes(text, position);
        if (!time) {
            return std::nullopt;
        }
        std::tie(hour, minute) = *time;
        if (take(text, position, ':')) {
            auto s = digits(text, position, 2);
            if (!s || *s > 59) {
                return std::nullopt;
            }
            second = *s;
            if (take(text, position, '.')) {
                size_t fractionDigits = 0;
                while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
                    if (fractionDigits < 3) {
                        milliseconds = milliseconds * 10 + (text[position] - '0');
                    }
                    ++fractionDigits;
                    ++position;
                }
                if (fractionDigits == 0) {
                    return std::nullopt;
                }
                for (size_t padding = fractionDigits; padding < 3; ++padding) {
                    milliseconds *= 10;
                }
            }
        }
    }
    int64_t zoneOffsetSeconds = 0;
    if (position < text.size()) {
        if (take(text, position, 'Z')) {
        } else if (text[position] == '+' || text[position] == '-') {
            const int sign = text[position] == '-' ? -1 : 1;
            ++position;
            auto offset = hoursAndMinutes(text, position);
            if (!offset) {
                return std::nullopt;
            }
            zoneOffsetSeconds = sign * (int64_t(offset->first) * 3600 + int64_t(offset->second) * 60);
        } else {
            return std::nullopt;
        }
    }
    if (position != text.size()) {
        return std::nullopt;
    }
    const int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + hour * 3600 + minute * 60 + second -
                            zoneOffsetSeconds;
    return Date(std::chrono::microseconds(seconds * 1000000 + int64_t(milliseconds) * 1000));
}

std::vector<RepositoryWebappDefinition> WebappRepositoryReader::readWebappDefinitions(
    const std::string& databasePath) {
    // Opened here first, without waiting (a FIFO would block an open for
    // good) and checked to be a regular file, for a clear error; sqlite then
    // opens the file that the descriptor names, and each of its own opens is
    // checked the same way (BoundedReadVfs).
    const int fd = ::open(databasePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw WebappRepositoryReaderError::database("Unable to open " + databasePath + ": " + std::strerror(errno));
    }
    struct FileCloser {
        int fd;
        ~FileCloser() { ::close(fd); }
    } file{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw WebappRepositoryReaderError::database("Unable to open " + databasePath + ": not a regular file");
    }
    // sqlite opens the path that the descriptor names, and finds a -wal and
    // -shm beside it. Nothing is created or deleted there (BoundedReadVfs).
    std::string uri = "file:/proc/self/fd/" + std::to_string(fd);
    bool privateWalIndex = false;
    if (!isInWalMode(fd)) {
        uri += "?mode=ro";
    } else {
        const std::string resolved = resolvedPath(fd);
        if (!exists(resolved + "-wal")) {
            // Everything is in the file itself; a writer would have a -wal.
            uri += "?immutable=1";
        } else if (isReadableRegularFile(resolved + "-shm")) {
            // Read through the writers' index, as one more reader, without
            // writing a read mark into it (sqlite then builds its own).
            uri += "?mode=ro&readonly_shm=1";
        } else {
            // A -wal that no writer can have open (its index is gone, or is
            // no file a writer could use): its index is rebuilt in memory.
            uri += "?mode=ro";
            privateWalIndex = true;
        }
    }
    std::size_t rows = 0;
    std::size_t textBytes = 0;
    auto count = [&](std::size_t bytes) {
        textBytes += bytes;
        if (textBytes > maximumTextBytes) {
            throw WebappRepositoryReaderError::database("The web-app database holds more than " +
                                                        std::to_string(maximumTextBytes) + " bytes of text");
        }
    };
    auto countRow = [&] {
        if (++rows > maximumRows) {
            throw WebappRepositoryReaderError::database("The web-app database holds more than " +
                                                        std::to_string(maximumRows) + " rows");
        }
    };

    std::vector<RepositoryWebappDefinition> definitions;
    std::map<std::string, std::vector<std::string>> commandsByIdentifier;

    BoundedReadVfs vfs(maximumTemporaryBytes, privateWalIndex);
    try {
        sqlite3* raw = nullptr;
        const int opened =
            sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, vfs.name());
        Database database(raw);
        if (opened != SQLITE_OK) {
            throw FileFailure{database ? sqlite3_errmsg(database.get()) : "out of memory"};
        }
        sqlite3_db_config(database.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(database.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(database.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_limit(database.get(), SQLITE_LIMIT_LENGTH, maximumValueLength);
        sqlite3_limit(database.get(), SQLITE_LIMIT_SQL_LENGTH, 64 * 1024);
        // A writer may be in the middle of a commit.
        sqlite3_busy_timeout(database.get(), 2000);
        // A query can compute forever (an endless recursive query), or make each
        // step costly (a computed column over megabytes of text): the progress
        // handler, asked often, interrupts the read once its time is up.
        auto deadline = std::chrono::steady_clock::now() + readTimeLimit;
        sqlite3_progress_handler(
            database.get(), 100,
            [](void* data) -> int {
                return std::chrono::steady_clock::now() >
                               *static_cast<std::chrono::steady_clock::time_point*>(data)
                           ? 1
                           : 0;
            },
            &deadline);
        // sqlite's own memory stays small whatever the file asks for (its header
        // can name a page cache of any size): sorts spill early into temporary
        // files, which the file layer bounds, and nothing is mapped.
        execute(database.get(), "PRAGMA temp_store = FILE");
        execute(database.get(), "PRAGMA cache_size = -2048");
        execute(database.get(), "PRAGMA mmap_size = 0");

        execute(database.get(), "BEGIN");
        try {
            // A view or a virtual table computes its rows: only stored ones are read.
            requireTable(database.get(), "webapps");
            requireTable(database.get(), "webapp_build_commands");
            RowReader webapps(database.get(), "SELECT * FROM webapps");
            const int identifier = webapps.column("identifier");
            const int displayName = webapps.column("display_name");
            const int summary = webapps.column("summary");
            const int version = webapps.column("version");
            const int packagePath = webapps.column("package_path");
            const int runCommand = webapps.column("run_command");
            const int updatedAt = webapps.column("updated_at");
            while (webapps.step()) {
                countRow();
                RepositoryWebappDefinition definition;
                definition.identifier = webapps.text(identifier);
                definition.displayName = webapps.text(displayName);
                definition.description = webapps.text(summary);
                definition.version = webapps.text(version);
                definition.packageRelativePath = webapps.text(packagePath);
                definition.runCommand = webapps.text(runCommand);
                definition.addedAt = webapps.date(updatedAt);
                count(definition.identifier.size() + definition.displayName.size() +
                      definition.description.size() + definition.version.size() +
                      definition.packageRelativePath.size() + definition.runCommand.size());
                definitions.push_back(std::move(definition));
            }

            RowReader commands(database.get(),
                               "SELECT * FROM webapp_build_commands ORDER BY command_index ASC");
            const int webappIdentifier = commands.column("webapp_identifier");
            const int commandIndex = commands.column("command_index");
            const int command = commands.column("command");
            while (commands.step()) {
                countRow();
                std::string owner = commands.text(webappIdentifier);
                commands.integer(commandIndex); // required, and an integer, though the ORDER BY did the work
                std::string text = commands.text(command);
                count(owner.size() + text.size());
                commandsByIdentifier[owner].push_back(std::move(text));
            }
        } catch (const WebappRepositoryReaderError&) {
            sqlite3_exec(database.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            if (vfs.temporaryLimitReached()) {
                throw WebappRepositoryReaderError::database("The web-app database needs more than " +
                                                            std::to_string(maximumTemporaryBytes) +
                                                            " bytes of temporary storage");
            }
            throw;
        } catch (...) {
            sqlite3_exec(database.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        execute(database.get(), "COMMIT");
    } catch (const FileFailure& failure) {
        // A FIFO beside the database (or in its place after the check above)
        // is named as the file it is.
        if (!vfs.refusedFile().empty()) {
            throw WebappRepositoryReaderError::database("Unable to open " + vfs.refusedFile() +
                                                        ": not a regular file");
        }
        throw WebappRepositoryReaderError::database("Unable to read " + databasePath + ": " +
                                                    failure.message);
    }

    for (RepositoryWebappDefinition& definition : definitions) {
        if (auto found = commandsByIdentifier.find(definition.identifier); found != commandsByIdentifier.end()) {
            // Rows that share an identifier each get a copy: the copies count too.
            for (const std::string& text : found->second) {
                count(text.size());
            }
            definition.buildCommands = found->second;
        }
    }
    return definitions;
}

Task<std::vector<RepositoryWebappDefinition>> WebappRepositoryReader::loadDefinitionsViaXPC(std::string databasePath) {
    std::vector<ipc::Dictionary> reply;
    try {
        reply = co_await KestroProcessesClient().getWebappDefinitions(databasePath);
    } catch (const ipc::IpcError& error) {
        if (error.is(ipc::IpcError::Failure::unexpectedValue)) {
            throw WebappRepositoryReaderError::invalidResponse();
        }
        throw WebappRepositoryReaderError::xpcError(error.description());
    }
    std::vector<RepositoryWebappDefinition> definitions;
    for (std::size_t index = 0; index < reply.size(); ++index) {
        if (auto definition = RepositoryWebappDefinition::fromDictionary(reply[index])) {
            definitions.push_back(std::move(*definition));
            continue;
        }
        // The catalogue goes on without it, but not without a word.
        std::string identifier;
        if (auto found = reply[index].find("identifier");
            found != reply[index].end() && found->second.kind() == ipc::Value::Kind::string) {
            identifier = " (" + escapingControlCharacters(found->second.asString()) + ")";
        }
        std::cout << "WebappRepositoryReader: Dropped web-app definition " << index << identifier << " of "
                  << escapingControlCharacters(databasePath) << ": it does not decode" << std::endl;
    }
    co_return definitions;
}

} // namespace wendar
