// The web-app database reader on real sqlite files made with the sqlite3 tool,
// and the same read done by the processes service on a private bus.

#include "shared/WebappRepositoryReader.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/KestroProcessesClient.h"
#include "shared/KestroProcessesProtocol.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestArchive.h"
#include "tests/support/ThrownError.h"
#include "tests/support/WebappDefinitionsOfAnotherCaller.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

const char* const schema = R"(
CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT,
                      package_path TEXT, run_command TEXT, updated_at, extra TEXT);
CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, command TEXT);
)";

// Runs the sqlite3 tool on a new database at path with the given SQL.
void makeDatabase(const std::string& path, const std::string& sql) {
    const std::string script = path + ".sql";
    std::ofstream(script) << sql;
    const std::string command = "sqlite3 '" + path + "' < '" + script + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << sql;
}

Date utc(int64_t seconds, int64_t milliseconds = 0) {
    return Date(std::chrono::microseconds(seconds * 1000000 + milliseconds * 1000));
}

std::string readFailure(const std::string& path) {
    const auto error = thrownError([&] { WebappRepositoryReader::readWebappDefinitions(path); },
                                   WebappRepositoryReaderError::invalidResponse(), "read " + path);
    EXPECT_EQ(error.errorCase(), WebappRepositoryReaderError::Case::database);
    return error.what();
}

} // namespace

TEST(WebappRepositoryReader, ReadsBothTablesInRowAndCommandOrder) {
    TemporaryDirectory folder("wendar-webapps-");
    const std::string path = folder.file("webapps.db");
    makeDatabase(path, std::string(schema) + R"(
INSERT INTO webapps VALUES ('notes', 'Notes', 'Takes notes', '1.0', 'notes.tar', './serve', 0, 'x');
INSERT INTO webapps VALUES ('plain', 'Plain', '', '2', 'p.tar', 'run', '2024-05-01', NULL);
INSERT INTO webapps VALUES ('notes', 'Notes again', 's', '1.1', 'n2.tar', 'r', 1.5, NULL);
INSERT INTO webapp_build_commands VALUES ('notes', 3, 'third');
INSERT INTO webapp_build_commands VALUES ('notes', 1, 'first');
INSERT INTO webapp_build_commands VALUES ('ghost', 0, 'vanishes');
INSERT INTO webapp_build_commands VALUES ('notes', 2, 'second');
)");
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    auto definitions = WebappRepositoryReader::readWebappDefinitions(path);
    ASSERT_EQ(definitions.size(), 3u);
    const RepositoryWebappDefinition expected{"notes", "Notes", "Takes notes", "1.0", "notes.tar", "./serve",
                                              {"first", "second", "third"}, utc(0)};
    EXPECT_EQ(definitions[0], expected);
    EXPECT_TRUE(definitions[1].buildCommands.empty());
    EXPECT_EQ(definitions[1].addedAt, utc(1714521600));
    // Rows with one identifier are not merged; both get its commands.
    EXPECT_EQ(definitions[2].displayName, "Notes again");
    EXPECT_EQ(definitions[2].buildCommands.size(), 3u);
    EXPECT_EQ(definitions[2].addedAt, utc(1, 500));

    // The service form carries every field there and back.
    EXPECT_EQ(RepositoryWebappDefinition::fromDictionary(expected.dictionary()), expected);
    ipc::Dictionary numberCommands = expected.dictionary();
    numberCommands["buildCommands"] = ipc::Value(ipc::Array{ipc::Value(int32_t(1))});
    EXPECT_FALSE(RepositoryWebappDefinition::fromDictionary(numberCommands));
    ipc::Dictionary noDate = expected.dictionary();
    noDate.erase("addedAt");
    EXPECT_FALSE(RepositoryWebappDefinition::fromDictionary(noDate));

    // Only read: the file is unchanged and no journal was left.
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_size, before.st_size);
}

TEST(WebappRepositoryReader, DateForms) {
    struct Case {
        const char* value; // an SQL literal
        std::optional<Date> expected;
    } cases[] = {
        {"0", utc(0)},
        {"1714521600", utc(1714521600)},
        {"-86400.25", utc(-86401, 750)},
        {"'2024-05-01'", utc(1714521600)},
        {"'2024-05-01 10:20'", utc(1714521600 + 37200)},
        {"'2024-05-01T10:20:30'", utc(1714521600 + 37230)},
        {"'2024-05-01T10:20:30.1234+02:00'", utc(1714521600 + 37230 - 7200, 123)},
        {"'2024-05-01T10:20:30.5'", utc(1714521600 + 37230, 500)},
        {"'2024-05-01T10:20:30Z'", utc(1714521600 + 37230)},
        {"'2024-05-01 00:00-01:30'", utc(1714521600 + 5400)},
        {"'1969-12-31'", utc(-86400)},
        {"NULL", std::nullopt},
        {"X'00'", std::nullopt},
        {"'10:20'", std::nullopt},
        {"'2024'", std::nullopt},
        {"'2024-5-01'", std::nullopt},
        {"'2024-05-01T'", std::nullopt},
        {"'2024-05-01T10'", std::nullopt},
        {"'2024-05-01T10:20:30.'", std::nullopt},
        {"'2024-05-01 10:20+0200'", std::nullopt},
        {"'2024-05-01x'", std::nullopt},
        {"'2024-13-01'", std::nullopt},
        {"'2024-05-01T25:00'", std::nullopt},
        {"'yesterday'", std::nullopt},
    };
    TemporaryDirectory folder("wendar-webapps-");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string path = folder.file("d" + std::to_string(index++) + ".db");
        makeDatabase(path, std::string(schema) + "INSERT INTO webapps VALUES ('a', 'A', '', '1', 'a.tar', 'r', " +
                               c.value + ", NULL);");
        if (c.expected) {
            auto definitions = WebappRepositoryReader::readWebappDefinitions(path);
            ASSERT_EQ(definitions.size(), 1u);
            EXPECT_EQ(definitions[0].addedAt, *c.expected);
        } else {
            EXPECT_NE(readFailure(path), "");
        }
    }
}

TEST(WebappRepositoryReader, FailsWholeOnABadDatabase) {
    TemporaryDirectory folder("wendar-webapps-");
    struct Case {
        const char* what;
        std::string sql;
        const char* message;
    } cases[] = {
        {"missing column",
         "CREATE TABLE webapps (identifier, display_name, summary, version, package_path, updated_at);"
         "CREATE TABLE webapp_build_commands (webapp_identifier, command_index, command);",
         "no such column: run_command"},
        {"missing table", "CREATE TABLE other (identifier);", "no such table: webapps"},
        {"NULL in a text column",
         std::string(schema) + "INSERT INTO webapps VALUES ('a', NULL, '', '1', 'a.tar', 'r', 0, NULL);",
         "display_name holds NULL"},
        {"NULL in a build command",
         std::string(schema) + "INSERT INTO webapps VALUES ('a', 'A', '', '1', 'a.tar', 'r', 0, NULL);"
                               "INSERT INTO webapp_build_commands VALUES ('a', 1, NULL);",
         "command holds NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file(std::string(c.what) + ".db");
        makeDatabase(path, c.sql);
        EXPECT_NE(readFailure(path).find(c.message), std::string::npos) << readFailure(path);
    }

    // Not a database, and no file at all: the reader never creates one.
    std::ofstream(folder.file("page.db")) << "<html>Not Found</html>";
    EXPECT_NE(readFailure(folder.file("page.db")), "");
    EXPECT_NE(readFailure(folder.file("missing.db")), "");
    struct stat info;
    EXPECT_NE(stat(folder.file("missing.db").c_str(), &info), 0);
}

TEST(WebappRepositoryReader, ThroughTheProcessesService) {
    TemporaryDirectory folder("wendar-webapps-");
    const std::string path = folder.file("webapps.db");
    makeDatabase(path, std::string(schema) + R"(
INSERT INTO webapps VALUES ('notes', 'Notes', 'Takes notes', '1.0', 'notes.tar', './serve', '2024-05-01', NULL);
INSERT INTO webapp_build_commands VALUES ('notes', 1, 'make');
)");
    PrivateSessionBus bus;
    auto definitions = blockOn(WebappRepositoryReader::loadDefinitionsViaXPC(path));
    ASSERT_EQ(definitions, WebappRepositoryReader::readWebappDefinitions(path));
    EXPECT_EQ(definitions.at(0).buildCommands, std::vector<std::string>{"make"});

    try {
        blockOn(WebappRepositoryReader::loadDefinitionsViaXPC(folder.file("missing.db")));
        ADD_FAILURE() << "read a missing database";
    } catch (const WebappRepositoryReaderError& error) {
        EXPECT_EQ(error.errorCase(), WebappRepositoryReaderError::Case::xpcError);
    }
    struct stat info;
    EXPECT_NE(stat(folder.file("missing.db").c_str(), &info), 0) << "the service created the database";
}

namespace {

// A webapps table of `rows` stored rows whose run command is `runCommand`, an
// SQL expression computed as each row is read (a generated column, added after
// the rows so that making them computes nothing).
std::string webappsTable(const std::string& rows, const std::string& runCommand) {
    return "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, "
           "package_path TEXT, updated_at);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n " +
           rows +
           ") INSERT INTO webapps SELECT 'id' || i, 'A', '', '1', 'a.tar', 0 FROM n;"
           "ALTER TABLE webapps ADD COLUMN run_command TEXT GENERATED ALWAYS AS (" +
           runCommand +
           ") VIRTUAL;"
           "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, command TEXT);";
}

// Text of about `bytes` letters, computed by sqlite (hex of a zero blob).
std::string sqlText(std::size_t bytes) { return "hex(zeroblob(" + std::to_string(bytes / 2) + "))"; }

// One letter that takes sqlite some milliseconds to compute for each row.
std::string slowSqlText() {
    std::string sum = "0";
    for (int term = 0; term < 100; ++term) {
        sum += " + length(replace(" + sqlText(998'000) + ", identifier, ''))";
    }
    return "substr(" + sum + ", 1, 1)";
}

} // namespace

// Hostile database files: each is answered with an error, by the reader and by
// the service, and the service keeps answering other calls meanwhile.
TEST(WebappRepositoryReader, HostileDatabasesAreAnsweredWithAnError) {
    TemporaryDirectory folder("wendar-webapps-");
    struct Case {
        const char* what;
        std::string sql; // empty: the file is made below
        const char* message;
    } cases[] = {
        {"a FIFO", "", "not a regular file"},
        {"a folder", "", "not a regular file"},
        {"rows that each take long to compute", webappsTable("LIMIT 40000", slowSqlText()), "interrupted"},
        {"values of 64 MiB", webappsTable("LIMIT 4", sqlText(64u << 20)), "too big"},
        {"a million small rows", webappsTable("LIMIT 1000000", "'r'"), "rows"},
        {"100 rows of 900 KB", webappsTable("LIMIT 100", sqlText(900'000)), "bytes of text"},
        {"build commands copied to many rows",
         "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, "
         "package_path TEXT, run_command TEXT, updated_at);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1000) "
         "INSERT INTO webapps SELECT 'a', 'A', '', '1', 'a.tar', 'r', 0 FROM n;"
         "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, command TEXT "
         "GENERATED ALWAYS AS (" +
             sqlText(100'000) +
             ") VIRTUAL);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100) "
             "INSERT INTO webapp_build_commands (webapp_identifier, command_index) SELECT 'a', i FROM n;",
         "bytes of text"},
    };
    PrivateSessionBus bus;
    KestroProcessesClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file(std::string(c.what) + ".db");
        if (std::string(c.what) == "a FIFO") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (std::string(c.what) == "a folder") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        } else {
            makeDatabase(path, c.sql);
        }
        EXPECT_NE(readFailure(path).find(c.message), std::string::npos) << readFailure(path);

        // Through the service, with a ping answered while the read runs.
        auto read = std::make_shared<std::optional<std::string>>();
        spawn([](std::string path, std::shared_ptr<std::optional<std::string>> read) -> Task<void> {
            try {
                co_await WebappRepositoryReader::loadDefinitionsViaXPC(path);
                *read = "read";
            } catch (const WebappRepositoryReaderError& error) {
                *read = error.what();
            }
        }(path, read));
        blockOn(client.ping());
        ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return read->has_value(); }, std::chrono::minutes(1)));
        EXPECT_NE(read->value().find(c.message), std::string::npos) << read->value();
    }
    blockOn(client.ping());
}

// A database in WAL mode is read without a -wal or -shm file appearing
// beside it: a read writes nothing into the repository's folder.
TEST(WebappRepositoryReader, ReadingAWalDatabaseWritesNothingBesideIt) {
    TemporaryDirectory folder("wendar-webapps-");
    const std::string path = folder.file("webapps.db");
    makeDatabase(path, "PRAGMA journal_mode=WAL;" + std::string(schema) +
                           "INSERT INTO webapps VALUES ('a', 'A', '', '1', 'a.tar', 'r', 0, NULL);");
    ASSERT_EQ(folderTree(folder.path()), (std::vector<std::string>{"webapps.db", "webapps.db.sql"}));
    EXPECT_EQ(WebappRepositoryReader::readWebappDefinitions(path).size(), 1u);
    EXPECT_EQ(folderTree(folder.path()), (std::vector<std::string>{"webapps.db", "webapps.db.sql"}));
}

// Only stored tables are read: a view or a virtual table is refused before it
// computes anything, and a sort of computed values stops at the bound of its
// temporary storage.
TEST(WebappRepositoryReader, ReadsStoredTablesOnlyAndBoundsTheirSorts) {
    TemporaryDirectory folder("wendar-webapps-");
    const std::string commands =
        "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, command TEXT);";
    struct Case {
        const char* what;
        std::string sql;
        const char* message;
    } cases[] = {
        {"webapps a view sorting 2,000 rows of 1 MB by random()",
         "CREATE VIEW webapps AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 2000) "
         "SELECT 'id' || i AS identifier, 'A' AS display_name, '' AS summary, '1' AS version, "
         "'a.tar' AS package_path, " +
             sqlText(1'000'000) + " AS run_command, 0 AS updated_at FROM n ORDER BY random();" + commands,
         "webapps is a view, not a stored table"},
        {"build commands a view",
         std::string(schema) + "DROP TABLE webapp_build_commands;"
                               "CREATE VIEW webapp_build_commands AS SELECT 'a' AS webapp_identifier, "
                               "1 AS command_index, 'make' AS command;",
         "webapp_build_commands is a view, not a stored table"},
        {"webapps a virtual table",
         "CREATE VIRTUAL TABLE webapps USING fts5(identifier, display_name, summary, version, package_path, "
         "run_command, updated_at);" + commands,
         "webapps is a virtual table, not a stored table"},
        {"300 build commands of 1 MB computed and sorted",
         std::string(schema) + "DROP TABLE webapp_build_commands;"
                               "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, "
                               "command TEXT GENERATED ALWAYS AS (" +
             sqlText(1'000'000) +
             ") VIRTUAL);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 300) "
             "INSERT INTO webapp_build_commands (webapp_identifier, command_index) SELECT 'a', 1000 - i FROM n;",
         "The web-app database needs more than 134217728 bytes of temporary storage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file(std::string(c.what) + ".db");
        makeDatabase(path, c.sql);
        EXPECT_EQ(readFailure(path), c.message);
    }
}

namespace {

// A program that writes into the database at path with a connection of its
// own: it runs `sql` (without checkpointing) and then either keeps its
// connection open until it is stopped, or leaves without closing it, so that
// its -wal and -shm stay as a crash leaves them.
std::unique_ptr<ChildProcess> walWriter(const std::string& path, const std::string& sql, bool stays) {
    const char* script = R"PY(
import os, sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("PRAGMA wal_autocheckpoint=0")
c.executescript(sys.argv[2])
print("ready", flush=True)
if sys.argv[3] == "stays":
    sys.stdin.read()
os._exit(0)
)PY";
    ChildProcess::Options options;
    options.standardInput = ChildProcess::Stream::pipe;
    auto writer = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", script, path, sql, stays ? "stays" : "leaves"}, options);
    EXPECT_EQ(writer->readLine(), std::optional<std::string>("ready"));
    if (!stays) {
        writer->wait();
    }
    return writer;
}

std::vector<std::string> identifiers(const std::vector<RepositoryWebappDefinition>& definitions) {
    std::vector<std::string> found;
    for (const auto& definition : definitions) {
        found.push_back(definition.identifier);
    }
    return found;
}

} // namespace

// A failure of the file itself (a lock that a writer does not give up, a file
// that is no database) names the file, whichever statement first met it.
TEST(WebappRepositoryReader, AFailureOfTheFileNamesTheFile) {
    TemporaryDirectory folder("wendar-webapps-");
    const std::string locked = folder.file("locked.db");
    makeDatabase(locked, schema);
    // A writer in the middle of a transaction that keeps every reader out.
    auto writer = walWriter(locked,
                            "BEGIN EXCLUSIVE;"
                            "INSERT INTO webapps VALUES ('a', 'A', '', '1', 'a.tar', 'r', 0, NULL);",
                            true);
    const std::string page = folder.file("page.db");
    std::ofstream(page) << std::string(4096, 'x');
    struct Case {
        const char* what;
        std::string path;
        std::string message;
    } cases[] = {
        {"locked by a writer", locked, "Unable to read " + locked + ": database is locked"},
        {"not a database", page, "Unable to read " + page + ": file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readFailure(c.path), c.message);
    }
}

// A database in WAL mode is read with the commits that are still in its -wal,
// whether their writer is still open or has gone without cleaning up; the
// files beside it stay as they were, and none is added.
TEST(WebappRepositoryReader, ReadsTheCommitsStillInTheWal) {
    struct Case {
        const char* what;
        bool writerStays;
        bool shmRemoved;
    } cases[] = {
        {"a writer left open", true, false},
        {"a writer gone, its -wal and -shm left", false, false},
        {"a writer gone, only its -wal left", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory folder("wendar-webapps-");
        const std::string path = folder.file("webapps.db");
        makeDatabase(path, "PRAGMA journal_mode=WAL;" + std::string(schema) +
                               "INSERT INTO webapps VALUES ('old-app', 'A', '', '1', 'a.tar', 'r', 0, NULL);");
        auto writer = walWriter(path,
                                "INSERT INTO webapps VALUES ('new-app', 'B', '', '1', 'b.tar', 'r', 0, NULL);"
                                "INSERT INTO webapp_build_commands VALUES ('new-app', 1, 'make');",
                                c.writerStays);
        if (c.shmRemoved) {
            ASSERT_EQ(::unlink((path + "-shm").c_str()), 0);
        }
        const std::vector<std::string> filesBefore = folderTree(folder.path());
        const std::string walBefore = fileContents(path + "-wal");
        const std::string shmBefore = c.shmRemoved ? "" : fileContents(path + "-shm");

        auto definitions = WebappRepositoryReader::readWebappDefinitions(path);
        EXPECT_EQ(identifiers(definitions), (std::vector<std::string>{"old-app", "new-app"}));
        if (definitions.size() == 2) {
            EXPECT_EQ(definitions[1].buildCommands, std::vector<std::string>{"make"});
        }
        EXPECT_EQ(folderTree(folder.path()), filesBefore);
        EXPECT_EQ(fileContents(path + "-wal"), walBefore);
        if (!c.shmRemoved) {
            EXPECT_EQ(fileContents(path + "-shm"), shmBefore);
        }
    }
}

namespace {

// What a read ended with: the identifiers read, or the error's text.
struct ReadOutcome {
    std::vector<std::string> identifiers;
    std::string error;
};

// Reads path on a thread of its own and waits a minute at most: a read that
// blocks on a FIFO at or beside path fails the test instead of hanging it
// (none when it did not end). A writer that opens and closes each such FIFO
// then lets the blocked open go, so that the thread can end.
std::optional<ReadOutcome> readWithoutHanging(const std::string& path) {
    auto promise = std::make_shared<std::promise<ReadOutcome>>();
    std::future<ReadOutcome> future = promise->get_future();
    std::thread reader([path, promise] {
        ReadOutcome outcome;
        try {
            outcome.identifiers = identifiers(WebappRepositoryReader::readWebappDefinitions(path));
        } catch (const WebappRepositoryReaderError& error) {
            outcome.error = error.what();
        }
        promise->set_value(outcome);
    });
    const bool ended = future.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < giveUp) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            const int fd = ::open((path + suffix).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        reader.join();
    } else {
        reader.detach();
    }
    if (!ended) {
        return std::nullopt;
    }
    return future.get();
}

} // namespace

// A FIFO at or beside a database would block sqlite's open of it for good,
// and the open of a -shm holds a lock that every other read of the process
// needs: each file of a read must be a regular file, opened without waiting.
// A -shm that cannot be used is replaced by an index in memory. The service
// answers each read, and another caller's read of a good database meanwhile.
TEST(WebappRepositoryReader, FifosAtOrBesideADatabaseHoldUpNobody) {
    struct Case {
        const char* what;
        const char* fifo;    // the suffix of the file that is made a FIFO
        bool walWithCommits; // a WAL database whose writer left commits in its -wal
        const char* sql;     // otherwise
        std::vector<std::string> expected;
        const char* message; // the error, when nothing is expected
    } cases[] = {
        {"a FIFO -shm beside a -wal with commits", "-shm", true, "", {"old-app", "new-app"}, ""},
        {"a FIFO -wal beside a WAL database",
         "-wal",
         false,
         "PRAGMA journal_mode=WAL;",
         {},
         "-wal: not a regular file"},
        {"a FIFO -journal beside a rollback-journal database",
         "-journal",
         false,
         "",
         {},
         "-journal: not a regular file"},
        {"a FIFO in place of the database", "", false, "", {}, "not a regular file"},
    };
    TemporaryDirectory goodFolder("wendar-webapps-");
    const std::string good = goodFolder.file("good.db");
    makeDatabase(good, std::string(schema) +
                           "INSERT INTO webapps VALUES ('good-app', 'A', '', '1', 'a.tar', 'r', 0, NULL);");
    PrivateSessionBus bus;
    KestroProcessesClient client;
    blockOn(client.ping());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryDirectory folder("wendar-webapps-");
        const std::string path = folder.file("webapps.db");
        if (c.walWithCommits) {
            makeDatabase(path,
                         "PRAGMA journal_mode=WAL;" + std::string(schema) +
                             "INSERT INTO webapps VALUES ('old-app', 'A', '', '1', 'a.tar', 'r', 0, NULL);");
            walWriter(path, "INSERT INTO webapps VALUES ('new-app', 'B', '', '1', 'b.tar', 'r', 0, NULL);",
                      false);
        } else if (*c.fifo != '\0') {
            makeDatabase(path, c.sql + std::string(schema));
        }
        ::unlink((path + c.fifo).c_str());
        ASSERT_EQ(mkfifo((path + c.fifo).c_str(), 0600), 0);
        const std::vector<std::string> filesBefore = folderTree(folder.path());

        const std::optional<ReadOutcome> read = readWithoutHanging(path);
        if (!read) {
            ADD_FAILURE() << "the read did not end";
        } else {
            EXPECT_EQ(read->identifiers, c.expected);
            EXPECT_NE(read->error.find(c.message), std::string::npos) << read->error;
            if (*c.message == '\0') {
                EXPECT_EQ(read->error, "");
            }
        }

        // Through the service, with another caller's read answered meanwhile.
        auto served = std::make_shared<std::optional<std::string>>();
        spawn([](std::string path, std::shared_ptr<std::optional<std::string>> served) -> Task<void> {
            try {
                co_await WebappRepositoryReader::loadDefinitionsViaXPC(path);
                *served = "read";
            } catch (const WebappRepositoryReaderError& error) {
                *served = error.what();
            }
        }(path, served));
        // Calls of one caller arrive in order: once the ping is answered, the
        // service has the read.
        blockOn(client.ping());
        ChildProcess::Result other = webappDefinitionsOfAnotherCaller(good, std::chrono::seconds(30));
        EXPECT_EQ(other.exitStatus, 0) << "another caller's read was not answered: " << other.standardError;
        EXPECT_NE(other.standardOutput.find("good-app"), std::string::npos) << other.standardOutput;
        if (!DispatchQueue::runMainUntil([&] { return served->has_value(); }, std::chrono::minutes(1))) {
            ADD_FAILURE() << "the service did not answer the read";
        } else {
            EXPECT_NE(served->value().find(*c.message == '\0' ? "read" : c.message), std::string::npos)
                << served->value();
        }
        EXPECT_EQ(folderTree(folder.path()), filesBefore);
    }
}

// Entries of the service's answer that do not decode are left out of the
// catalogue, each with a log line that names it and the repository.
TEST(WebappRepositoryReader, EntriesThatDoNotDecodeAreDroppedWithALogLine) {
    PrivateSessionBus bus(WENDAR_BROKEN_CATALOGUE_SERVICES);
    testing::internal::CaptureStdout();
    std::vector<RepositoryWebappDefinition> definitions;
    try {
        definitions = blockOn(WebappRepositoryReader::loadDefinitionsViaXPC("/repositories/one/webapps.db"));
    } catch (const WebappRepositoryReaderError& error) {
        ADD_FAILURE() << error.what();
    }
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(definitions.size(), 1u);
    EXPECT_EQ(definitions[0].identifier, "good");
    EXPECT_EQ(log,
              "WebappRepositoryReader: Dropped web-app definition 1 (no-date\\nForged: line) of "
              "/repositories/one/webapps.db: it does not decode\n"
              "WebappRepositoryReader: Dropped web-app definition 2 of /repositories/one/webapps.db: it does not "
              "decode\n");
}
