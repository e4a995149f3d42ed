#pragma once

// Backend repositories made by tests: a webapps.db written with the sqlite3
// tool, and a repository folder inside the local backends folder, which the
// processes service reads below the home of the password database.

#include "platform/values/UUID.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace wendar::test {

inline void runShellCommand(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

inline void writeTextFile(const std::string& path, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << contents;
}

// A repository database at path (replacing any) with the given INSERT statements.
inline void makeWebappsDatabase(const std::string& path, const std::string& rows) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    const std::string script = path + ".sql";
    writeTextFile(script, "CREATE TABLE webapps (identifier TEXT, display_name TEXT, summary TEXT, version TEXT, "
                          "package_path TEXT, run_command TEXT, updated_at);\n"
                          "CREATE TABLE webapp_build_commands (webapp_identifier TEXT, command_index INTEGER, "
                          "command TEXT);\n" +
                              rows);
    runShellCommand("sqlite3 '" + path + "' < '" + script + "'");
    std::filesystem::remove(script);
}

// A folder of this test inside the local backends folder; removed afterwards.
class ScopedLocalRepository {
public:
    ScopedLocalRepository() {
        const std::string backends = std::string(getpwuid(getuid())->pw_dir) + "/Library/dev.zorvane.Wendar/backends";
        path_ = backends + "/wendar-test-" + UUID::random().uuidString();
        // With a "v0" folder the service's answer sends the session there.
        base_ = std::filesystem::exists(backends + "/v0") ? path_ + "/v0" : path_;
        std::filesystem::create_directories(base_);
    }
    ~ScopedLocalRepository() { std::filesystem::remove_all(path_); }
    ScopedLocalRepository(const ScopedLocalRepository&) = delete;
    ScopedLocalRepository& operator=(const ScopedLocalRepository&) = delete;
    const std::string& path() const { return path_; }
    // Where webapps.db and the packages go.
    const std::string& base() const { return base_; }

private:
    std::string path_;
    std::string base_;
};

} // namespace wendar::test
