// The backends folder rules: which relative paths are accepted, and the
// answers of CheckBackendsPathExists and ReadBackendPackage on a real folder.

#include "services/processes/BackendFiles.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;

TEST(BackendFiles, PathRuleAndCodes) {
    TemporaryDirectory folder("wendar-backends-");
    const std::string backends = folder.path();
    mkdir((backends + "/v0").c_str(), 0700);
    std::ofstream(backends + "/v0/pkg.tar") << "PACKAGE";
    std::ofstream(backends + "/v0/empty.tar");
    mkdir((backends + "/a..b").c_str(), 0700);
    std::ofstream(backends + "/a..b/pkg") << "DOTS";

    const IpcError invalid("KestroProcesses", 1, "Invalid package path");
    struct Case {
        std::string path;
        bool exists;
        std::optional<std::string> package;
        std::optional<IpcError> error;
    } cases[] = {
        {"v0", true, {}, IpcError("KestroProcesses", 4, "Failed to read package: Is a directory")},
        {"v1", false, {}, IpcError("KestroProcesses", 4, "Failed to read package: No such file or directory")},
        {"v0/pkg.tar", true, "PACKAGE", {}},
        {"./v0/pkg.tar", true, "PACKAGE", {}},
        {"v0//pkg.tar", true, "PACKAGE", {}},
        {"a..b/pkg", true, "DOTS", {}},
        {"v0/empty.tar", true, "", {}},
        {"", false, {}, invalid},
        {"/etc/passwd", false, {}, invalid},
        {"../x", false, {}, invalid},
        {"..x", false, {}, invalid},
        {"v0/../../x", false, {}, invalid},
        {"v0/..", false, {}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BackendFiles::checkBackendsPathExists(c.path, backends), c.exists);
        try {
            ipc::Bytes package = BackendFiles::readBackendPackage(c.path, backends);
            EXPECT_FALSE(c.error) << c.error->description();
            EXPECT_EQ(std::string(package.begin(), package.end()), c.package.value_or("<none>"));
        } catch (const IpcError& error) {
            EXPECT_EQ(std::optional(error), c.error);
        }
    }
}

TEST(BackendFiles, ContainmentAndMissingFolder) {
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "./v0/../v1//pkg"), "/h/backends/v1/pkg");
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "."), "/h/backends");
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "x/../../elsewhere"), std::nullopt);
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "../backends2/x"), std::nullopt);

    EXPECT_FALSE(BackendFiles::checkBackendsPathExists("v0", std::nullopt));
    try {
        BackendFiles::readBackendPackage("v0/pkg.tar", std::nullopt);
        ADD_FAILURE() << "read without a backends folder";
    } catch (const IpcError& error) {
        EXPECT_EQ(error, IpcError("KestroProcesses", 2, "Failed to determine backends directory"));
    }
}
