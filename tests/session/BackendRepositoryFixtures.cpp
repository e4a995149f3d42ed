/*
 * Builds the backend repositories that tests read: text files, tar packages, SQLite databases made
 * by the sqlite3 tool, a check that a loopback server answers, and a scoped repository folder in
 * the local backends folder. makeBackendDatabase takes the SQL text that backendRow produces.
 * ScopedLocalRepository finds its home in the password database and refuses to run unless a
 * private home covers it.
 */
#include "tests/session/BackendRepositoryFixtures.h"

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/net/HTTPClient.h"
#include "platform/values/UUID.h"
#include "tests/session/SessionTestSupport.h"
#include "tests/support/PrivateHomeFolder.h"
#include "tests/support/TemporaryDirectory.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wendar::test {

namespace {

void runCommand(const std::string& command) {
    // std::system runs the command through the shell, and any nonzero status throws. So a missing
    // tar or sqlite3 tool fails the test at once.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

} // namespace

void writeTextFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << contents;
}

void makeBackendPackage(const std::string& tarPath, const std::string& greeting) {
    TemporaryDirectory source("wendar-package-");
    std::filesystem::create_directories(std::filesystem::path(tarPath).parent_path());
    writeTextFile(source.file("page.in"), greeting + "\n");
    // With -C the archive holds only page.in at its top level, which the build commands later copy
    // to www/index.html.
    runCommand("tar -C '" + source.path() + "' -cf '" + tarPath + "' page.in");
}

std::string backendRow(const std::string& identifier, const std::string& name, const std::string& package, int port,
                       const std::string& updatedAt) {
    // Each argument is placed between single quotes as it stands, while updatedAt is spliced in as
    // raw SQL. Build command 2 is inserted before 1, so a reader must order by command_index to
    // run mkdir before cp.
    return "INSERT INTO webapps VALUES ('" + identifier + "', '" + name + "', 'A tiny server', '1.0', '" + package +
           "', 'echo serving; exec python3 -u -m http.server " + std::to_string(port) +
           " --bind 127.0.0.1 --directory www', " + updatedAt + ");\n" +
           "INSERT INTO webapp_build_commands VALUES ('" + identifier + "', 2, 'cp page.in www/index.html');\n" +
           "INSERT INTO webapp_build_commands VALUES ('" + identifier + "', 1, 'mkdir -p www');\n";
}

void makeBackendDatabase(const std::string& path, const std::string& rows) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Without removing the old database, sqlite3 would open it and the CREATE TABLE lines would
    // fail.
    std::filesystem::remove(path);
    const std::string script = path + ".sql";
    writeTextFile(script, "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, "
                          "package_path TEXT, run_command TEXT, updated_at);\n"
                          "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, "
                          "command TEXT);\n" +
                              rows);
    runCommand("sqlite3 '" + path + "' < '" + script + "'");
    std::filesystem::remove(script);
}

bool servesFile(const LoopbackHttpServer& server, const std::string& path) {
    // The predicate is retried until it returns true or 30 seconds pass. Each fetch is capped at 1
    // MiB, and any exception counts as not served yet.
    return DispatchQueue::runMainUntil(
        [&] {
            try {
                blockOn(HTTPClient::fetch(*URL::parse(server.origin() + path), 1 << 20));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(30));
}

ScopedLocalRepository::ScopedLocalRepository() {
    // This check comes before anything is created, so an uncovered home gets no folder.
    if (!PrivateHomeFolder::coversHome()) {
        throw std::logic_error(
            "refusing to make a local repository in ~/Library/dev.zorvane.Wendar/backends: no "
            "private home folder is in place, so it is the running user's own");
    }
    const passwd* entry = getpwuid(geteuid());
    if (!entry || !entry->pw_dir) {
        throw std::runtime_error("the running user has no home folder in the password database");
    }
    // The processes service reads below the password database's home, not $HOME.
    const std::string backends = std::string(entry->pw_dir) + "/Library/dev.zorvane.Wendar/backends";
    path_ = backends + "/wendar-test-" + UUID::random().uuidString();
    // With a "v0" folder the service's answer sends the session there.
    base_ = std::filesystem::exists(backends + "/v0") ? path_ + "/v0" : path_;
    std::filesystem::create_directories(base_);
}

// remove_all takes base_ and everything written into it along with path_.
ScopedLocalRepository::~ScopedLocalRepository() { std::filesystem::remove_all(path_); }

} // namespace wendar::test
