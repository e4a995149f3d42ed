#pragma once

// Backend repositories for tests against the real agent: a remote repository
// served over loopback HTTP and a local repository folder that the processes
// service reads. Each holds a webapps.db made with the sqlite3 tool and
// packages: tars of a tiny HTTP server with a build step.

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackHttpServer.h"

#include <string>

namespace wendar::test {

// Writes a file, with the folders it needs.
void writeTextFile(const std::string& path, const std::string& contents);

// A package whose build step makes the page (the greeting) that its server shows.
void makeBackendPackage(const std::string& tarPath, const std::string& greeting);

// The rows of one backend: served by Python's HTTP server on the port, built by
// two commands. updatedAt is an SQL expression.
std::string backendRow(const std::string& identifier, const std::string& name, const std::string& package, int port,
                       const std::string& updatedAt);

// A webapps.db at path holding the rows (replacing any earlier one).
void makeBackendDatabase(const std::string& path, const std::string& rows);

// Waits until the server serves the file at the path below its origin
// through the application's own HTTP client.
bool servesFile(const LoopbackHttpServer& server, const std::string& path);

// A folder of this test inside the local backends folder, which the processes
// service reads below the home of the password database; removed afterwards.
// That home must be a PrivateHomeFolder's, made before the bus that starts the
// service: the constructor throws std::logic_error rather than write the
// running user's own.
class ScopedLocalRepository {
public:
    ScopedLocalRepository();
    ~ScopedLocalRepository();
    ScopedLocalRepository(const ScopedLocalRepository&) = delete;
    ScopedLocalRepository& operator=(const ScopedLocalRepository&) = delete;
    // The folder to name in the settings.
    const std::string& path() const { return path_; }
    // The folder that holds webapps.db and the packages.
    const std::string& base() const { return base_; }

private:
    std::string path_;
    std::string base_;
};

} // namespace wendar::test
