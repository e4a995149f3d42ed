// Installing the developer kit from an archive into a home folder: the path
// and errors that the application shows, and archives that try to write
// outside the destination or break halfway.

#include "services/processes/DevKitInstall.h"
#include "platform/ipc/IpcError.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestArchive.h"
#include "tests/support/ThrownError.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace wendar;
using namespace wendar::test;
namespace fs = std::filesystem;

namespace {

// Runs the install expecting it to throw and returns the IpcError it threw; the blank error and
// the text are what thrownError is given for the case in which the install does not throw.
ipc::IpcError installFailure(const std::string& archive, const std::string& home) {
    return thrownError([&] { DevKitInstall::install(archive, home); }, ipc::IpcError("", 0, ""),
                       "the install succeeded");
}

} // namespace

TEST(DevKitInstallTest, AKitInstallsIntoLibraryDeveloperWendarOverAnEarlierOneKeepingTheUsersFiles) {
    TemporaryDirectory folder;
    const std::string home = folder.file("home");
    fs::create_directory(home);
    const std::string archive = folder.file("kit.tar.gz");
    const std::string nextArchive = folder.file("next-kit.tar.gz");
    // The second kit has no Old.swift and adds Sources/Kit.swift, so the second install shows what
    // becomes of files that the new kit lacks.
    writeTestArchives({{archive, "tar.gz",
                        "dir KestroframeDevKit\n"
                        "file KestroframeDevKit/Package.swift first\n"
                        "file KestroframeDevKit/Old.swift old\n"},
                       {nextArchive, "tar.gz",
                        "dir KestroframeDevKit\nfile KestroframeDevKit/Package.swift second\n"
                        "file KestroframeDevKit/Sources/Kit.swift kit\n"}});
    const std::string kit = home + "/Library/Developer/Wendar/KestroframeDevKit";
    // install answers with the kit's folder under home/Library/Developer/Wendar.
    EXPECT_EQ(DevKitInstall::install(archive, home), kit);
    EXPECT_EQ(fileContents(kit + "/Package.swift"), "first");

    // The user works in the kit: a file of their own, a folder of their own
    // and one inside a folder of the kit.
    fs::create_directories(kit + "/Sources/Mine");
    std::ofstream(kit + "/Notes.txt") << "the user's notes";
    std::ofstream(kit + "/Sources/Mine/App.swift") << "the user's app";
    std::ofstream(kit + "/Sources/Mine.swift") << "the user's file";

    EXPECT_EQ(DevKitInstall::install(nextArchive, home), kit);
    // After the second install the tree holds both kits' files and the user's: Old.swift is kept,
    // Package.swift is replaced, and Kit.swift arrives beside the user's Mine.swift and Mine
    // folder.
    EXPECT_EQ(folderTree(home + "/Library/Developer/Wendar"),
              (std::vector<std::string>{"KestroframeDevKit", "KestroframeDevKit/Notes.txt",
                                        "KestroframeDevKit/Old.swift", "KestroframeDevKit/Package.swift",
                                        "KestroframeDevKit/Sources", "KestroframeDevKit/Sources/Kit.swift",
                                        "KestroframeDevKit/Sources/Mine", "KestroframeDevKit/Sources/Mine.swift",
                                        "KestroframeDevKit/Sources/Mine/App.swift"}));
    EXPECT_EQ(fileContents(kit + "/Package.swift"), "second");
    EXPECT_EQ(fileContents(kit + "/Notes.txt"), "the user's notes");
    EXPECT_EQ(fileContents(kit + "/Sources/Mine/App.swift"), "the user's app");
}

TEST(DevKitInstallTest, MissingArchiveHomeOrBrokenArchivesGiveTheirErrorsAndChangeNothing) {
    TemporaryDirectory folder;
    const std::string home = folder.file("home");
    fs::create_directory(home);

    // A missing archive gives code 1, with a message that names the bundled archive rather than
    // the path passed, and creates no Library folder.
    auto missing = installFailure(folder.file("absent.tar.gz"), home);
    EXPECT_EQ(missing.domain(), "KestroProcesses");
    EXPECT_EQ(missing.code(), 1);
    EXPECT_EQ(missing.description(), "KestroframeDevKit.tar.gz not found in application bundle");
    EXPECT_FALSE(fs::exists(home + "/Library"));

    std::ofstream(folder.file("text.tar.gz")) << "not an archive at all";
    // The archive is also unreadable here, yet the empty home's code 2 is the error reported.
    auto noHome = installFailure(folder.file("text.tar.gz"), "");
    EXPECT_EQ(noHome.code(), 2);
    EXPECT_EQ(noHome.description(), "Failed to determine home directory");

    // An earlier kit survives every failed install untouched.
    writeTestArchives({{folder.file("good.tar.gz"), "tar.gz", "file KestroframeDevKit/Package.swift good\n"},
                       {folder.file("whole.tar.gz"), "tar.gz",
                        "file KestroframeDevKit/Package.swift " + lettersThatDoNotCompress(200000) + "\n"}});
    // This good kit is the earlier one that every later failure must leave as it is.
    DevKitInstall::install(folder.file("good.tar.gz"), home);

    auto notAnArchive = installFailure(folder.file("text.tar.gz"), home);
    // Text that is not gzip fails with code 5.
    EXPECT_EQ(notAnArchive.code(), 5);
    EXPECT_EQ(notAnArchive.description(), "Failed to create decode stream");

    // Cut inside its data: the entry is already half written when the stream ends.
    const std::string whole = fileContents(folder.file("whole.tar.gz"));
    std::ofstream(folder.file("cut.tar.gz"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    // Only that this install fails is relied on; the tree check below shows that the half-written
    // entry did not replace the good Package.swift.
    installFailure(folder.file("cut.tar.gz"), home);

    // After all three failures, only the good kit remains, with its one file and its content.
    EXPECT_EQ(folderTree(home + "/Library/Developer/Wendar"),
              (std::vector<std::string>{"KestroframeDevKit", "KestroframeDevKit/Package.swift"}));
    EXPECT_EQ(fileContents(home + "/Library/Developer/Wendar/KestroframeDevKit/Package.swift"), "good");
}

TEST(DevKitInstallTest, AHostileArchiveInstallsNothingAnywhere) {
    // The four escapes are a ".." entry, an absolute path, a link in place of the kit folder, and
    // a link inside the kit that climbs three levels up. In the first two, a valid Package.swift
    // entry comes before the escape.
    const std::vector<std::pair<const char*, std::string>> hostile{
        {"dot-dot", "file KestroframeDevKit/Package.swift x\nfile ../../escaped x\n"},
        {"absolute path", "file KestroframeDevKit/Package.swift x\nfile {folder}/escaped x\n"},
        {"symlink out", "symlink KestroframeDevKit {folder}\nfile KestroframeDevKit/escaped x\n"},
        {"symlink out then through", "dir KestroframeDevKit\nsymlink KestroframeDevKit/out ../../..\n"
                                     "file KestroframeDevKit/out/escaped x\n"},
    };
    // Every escape aims inside the case's own folder, where the tree below sees it.
    std::vector<std::unique_ptr<TemporaryDirectory>> folders;
    std::vector<TestArchive> archives;
    for (const auto& [name, entries] : hostile) {
        // unique_ptr keeps each TemporaryDirectory at a fixed address while the vector grows, so
        // the folder references taken in both loops stay valid.
        const TemporaryDirectory& folder = *folders.emplace_back(std::make_unique<TemporaryDirectory>());
        std::string aimed = entries;
        if (const auto at = aimed.find("{folder}"); at != std::string::npos) {
            // 8 is the length of "{folder}". Only the first occurrence is replaced, and no case
            // holds more than one.
            aimed.replace(at, 8, folder.path());
        }
        archives.push_back({folder.file("kit.tar"), "tar", aimed});
    }
    // Every archive is written in one call before any install runs.
    writeTestArchives(archives);
    for (size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i].first);
        const TemporaryDirectory& folder = *folders[i];
        const std::string home = folder.file("home");
        fs::create_directory(home);

        installFailure(folder.file("kit.tar"), home);
        // The tree expected holds only the folders down to an empty Wendar and the archive itself:
        // no escaped file lands anywhere in the case's folder, and not even the valid
        // Package.swift is left in the destination.
        EXPECT_EQ(folderTree(folder.path()),
                  (std::vector<std::string>{"home", "home/Library", "home/Library/Developer",
                                            "home/Library/Developer/Wendar", "kit.tar"}));
    }
}
