// The backends folder rules: which relative paths are accepted, and the
// answers of CheckBackendsPathExists and ReadBackendPackage on a real folder.

#include "services/processes/BackendFiles.h"
#include "tests/support/TemporaryDirectory.h"
#include "platform/values/FileReading.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace wendar;
using namespace wendar::test;
using ipc::IpcError;

namespace {

// What the package's descriptor reads.
ipc::Bytes bytesOf(const ipc::FileHandle& package) {
    // readToEnd answering 0 is taken as success; the bytes are returned either way, so the
    // caller's comparison shows what was read.
    ipc::Bytes bytes;
    EXPECT_EQ(readToEnd(package.fileDescriptor(), bytes), 0);
    return bytes;
}

} // namespace

TEST(BackendFiles, PathRuleAndCodes) {
    TemporaryDirectory folder("wendar-backends-");
    const std::string backends = folder.path();
    // The fixture has v0 with a package holding text and an empty one, and a..b, a folder whose
    // name holds two dots inside it.
    mkdir((backends + "/v0").c_str(), 0700);
    std::ofstream(backends + "/v0/pkg.tar") << "PACKAGE";
    std::ofstream(backends + "/v0/empty.tar");
    mkdir((backends + "/a..b").c_str(), 0700);
    std::ofstream(backends + "/a..b/pkg") << "DOTS";

    // Code 1 answers any path the rule itself refuses: empty, absolute, or using .. in a way the
    // cases below show, so ..x is refused while a..b is accepted, and v0/.. is refused even though
    // it names the folder itself.
    const IpcError invalid("KestroProcesses", 1, "Invalid package path");
    struct Case {
        std::string path;
        bool exists;
        std::optional<std::string> package;
        // When error is set, readBackendPackage must throw exactly that; otherwise package holds
        // the bytes expected. A directory or a missing path reaches the read and fails there with
        // code 4 and the system's message.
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
            ipc::Bytes package = bytesOf(BackendFiles::readBackendPackage(c.path, backends));
            // The streamed description is evaluated only when the expectation fails, that is, only
            // when an error was expected, so the dereference always has a value.
            EXPECT_FALSE(c.error) << c.error->description();
            // value_or gives a text that no read here produces, so a successful read on a case
            // that expected an error cannot pass this comparison.
            EXPECT_EQ(std::string(package.begin(), package.end()), c.package.value_or("<none>"));
        } catch (const IpcError& error) {
            // Wrapping the thrown error in optional makes a throw on a case that expected none
            // fail against the empty optional.
            EXPECT_EQ(std::optional(error), c.error);
        }
    }
}

// Links inside the backends folder are followed only as far as the folder reaches, and
// only regular files are read.
TEST(BackendFiles, LinksStayInsideTheFolderAndOnlyFilesAreRead) {
    TemporaryDirectory folder("wendar-backends-");
    TemporaryDirectory outside("wendar-outside-");
    const std::string backends = folder.path();
    mkdir((backends + "/v0").c_str(), 0700);
    std::ofstream(backends + "/v0/pkg.tar") << "PACKAGE";
    std::ofstream(outside.path() + "/secret") << "SECRET";
    // current.tar is a relative link that resolves inside v0. passwd and secret lead outside the
    // folder, elsewhere is a link to an outside folder, and zero leads to a device outside it.
    // pipe is a FIFO that lies inside.
    symlink("pkg.tar", (backends + "/v0/current.tar").c_str());
    symlink("/etc/passwd", (backends + "/v0/passwd").c_str());
    symlink((outside.path() + "/secret").c_str(), (backends + "/v0/secret").c_str());
    symlink(outside.path().c_str(), (backends + "/elsewhere").c_str());
    symlink("/dev/zero", (backends + "/v0/zero").c_str());
    mkfifo((backends + "/v0/pipe").c_str(), 0600);

    // Code 3 is the answer for every link whose target lies outside the folder, the device
    // included. Only pipe, which lies inside, reaches the check for a regular file and gets code
    // 4.
    const IpcError escapes("KestroProcesses", 3, "Path escapes backends directory");
    struct Case {
        std::string path;
        std::optional<std::string> package;
        std::optional<IpcError> error;
    } cases[] = {
        {"v0/current.tar", "PACKAGE", {}},
        {"v0/passwd", {}, escapes},
        {"v0/secret", {}, escapes},
        {"elsewhere/secret", {}, escapes},
        {"v0/zero", {}, escapes},
        {"v0/pipe", {}, IpcError("KestroProcesses", 4, "Failed to read package: Not a regular file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ipc::Bytes package = bytesOf(BackendFiles::readBackendPackage(c.path, backends));
            EXPECT_FALSE(c.error) << c.error->description();
            EXPECT_EQ(std::string(package.begin(), package.end()), c.package.value_or("<none>"));
        } catch (const IpcError& error) {
            EXPECT_EQ(std::optional(error), c.error);
        }
    }
}

TEST(BackendFiles, ContainmentAndMissingFolder) {
    // resolvedPath works on paths that need not exist: it drops ".", collapses "//", and lets ".."
    // undo the component before it.
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "./v0/../v1//pkg"), "/h/backends/v1/pkg");
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "."), "/h/backends");
    // A result that climbs above the base gives nullopt. "../backends2/x" shows that a sibling
    // whose name starts with the base's name does not count as inside.
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "x/../../elsewhere"), std::nullopt);
    EXPECT_EQ(BackendFiles::resolvedPath("/h/backends", "../backends2/x"), std::nullopt);

    // Without a backends folder, the check answers false and the read throws code 2.
    EXPECT_FALSE(BackendFiles::checkBackendsPathExists("v0", std::nullopt));
    try {
        BackendFiles::readBackendPackage("v0/pkg.tar", std::nullopt);
        ADD_FAILURE() << "read without a backends folder";
    } catch (const IpcError& error) {
        EXPECT_EQ(error, IpcError("KestroProcesses", 2, "Failed to determine backends directory"));
    }
}
