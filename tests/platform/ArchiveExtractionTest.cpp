// Unpacking real archives, well-formed and hostile, into temporary folders.

#include "platform/archive/ArchiveExtraction.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestArchive.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace wendar;
using namespace wendar::test;
using archive::ArchiveExtraction;
using archive::ArchiveExtractionError;
namespace fs = std::filesystem;

// Each of the three archives has the same entries and a name ending in ".kestroframe", so extract
// has to find the format from the archive's bytes rather than its name; a fourth archive, a tar of
// links that resolve inside the destination, must unpack with those links kept.
TEST(ArchiveExtraction, UnpacksByContentWhateverTheName) {
    TemporaryDirectory work("wendar-archive-");
    const std::string entries = "dir Site\nfile Site/App.bundle/index.html <h1>hi</h1>\nfile top.txt top\n";
    const std::vector<std::string> formats{"tar.gz", "zip", "tar"};
    std::vector<TestArchive> archives;
    for (const std::string& format : formats) {
        // With the format "zip", for example, the archive is written to "zip.kestroframe" in the
        // work folder.
        archives.push_back({work.file(format + ".kestroframe"), format, entries});
    }
    // Links that stay inside are fine.
    archives.push_back({work.file("links.tar"), "tar",
                        "file a/data.txt data\nsymlink a/b/up ../data.txt\nhardlink a/copy.txt a/data.txt\n"
                        "symlink a/b/c/via ../up\n"});
    writeTestArchives(archives);

    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const std::string destination = work.file("out-" + format);
        fs::create_directory(destination);
        ArchiveExtraction::extract(work.file(format + ".kestroframe"), destination);
        EXPECT_EQ(fileContents(destination + "/Site/App.bundle/index.html"), "<h1>hi</h1>");
        EXPECT_EQ(fileContents(destination + "/top.txt"), "top");
    }

    fs::create_directory(work.file("links"));
    ArchiveExtraction::extract(work.file("links.tar"), work.file("links"));
    // The symlink is kept as a link, and its relative target is stored as written rather than
    // resolved.
    EXPECT_EQ(fs::read_symlink(work.file("links/a/b/up")), "../data.txt");
    EXPECT_EQ(fileContents(work.file("links/a/copy.txt")), "data");
    // The chain resolves inside the destination: a/b/c/via points to ../up, which is a/b/up; that
    // points to ../data.txt, which is a/data.txt, whose contents are "data".
    EXPECT_EQ(fileContents(work.file("links/a/b/c/via")), "data");
}

// Every hostile tar must fail in the process stage, after it was opened and decoded. Nothing may
// appear beside the destination, the file next to it must keep its contents, and no link left
// inside the destination may resolve outside it.
TEST(ArchiveExtraction, RefusesWhatWouldLeaveTheDestination) {
    using Stage = ArchiveExtractionError::Stage;
    struct Case {
        const char* what;
        std::string entries;
    } cases[] = {
        {"parent-folder component", "file ok.txt fine\nfile ../escaped.txt bad\n"},
        {"nested parent component", "file a/../../escaped.txt bad\n"},
        {"absolute path", "file {work}/escaped-absolute.txt bad\n"},
        {"symlink out", "symlink link ../outside\n"},
        {"absolute symlink", "symlink link {work}\n"},
        {"through a symlink", "symlink link .\nsymlink link/x ../../escaped.txt\n"},
        {"write through an inner symlink", "dir d\nsymlink s d\nfile s/x.txt through\n"},
        {"hard link out", "hardlink link ../outside.txt\n"},
        {"fifo", "fifo pipe\n"},
        // Each link alone stays inside; through the first, the second leads out.
        {"chain of symlinks", "dir d1/d2\nsymlink d1/d2/up ../..\nsymlink d1/d2/esc up/../..\n"},
        {"chain through a later link", "dir d1/d2\nsymlink d1/d2/esc up/../..\nsymlink d1/d2/up ../..\n"},
        {"hard link to an inner symlink", "dir x/y\nsymlink x/y/l ../..\nhardlink top x/y/l\n"},
    };
    // Each case in a folder of its own, deep enough that every escape in the
    // table lands inside it, the absolute ones too: a fault writes nothing
    // outside the test.
    std::vector<std::unique_ptr<TemporaryDirectory>> works;
    std::vector<TestArchive> archives;
    for (const auto& c : cases) {
        const TemporaryDirectory& work = *works.emplace_back(std::make_unique<TemporaryDirectory>("wendar-archive-"));
        // The destination sits two levels down, so each escape in the table lands in this work
        // folder; for example, "a/../../escaped.txt" from a/b/dest resolves to a/b/escaped.txt.
        fs::create_directories(work.file("a/b/dest"));
        // The hard link case "../outside.txt" reaches this file; its contents are checked after
        // the extraction.
        std::ofstream(work.file("a/b/outside.txt")) << "keep";
        std::string entries = c.entries;
        // Only the first "{work}" is replaced, and each row has at most one; 6 is the length of
        // "{work}".
        if (const auto at = entries.find("{work}"); at != std::string::npos) {
            entries.replace(at, 6, work.path());
        }
        archives.push_back({work.file("hostile.tar"), "tar", entries});
    }
    // All the archives are written before any of them is extracted.
    writeTestArchives(archives);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const TemporaryDirectory& work = *works[i];
        const std::string destination = work.file("a/b/dest");
        try {
            ArchiveExtraction::extract(work.file("hostile.tar"), destination);
            // Reaching this point means extract returned without throwing, which every case here
            // counts as a failure.
            ADD_FAILURE() << "unpacked";
        } catch (const ArchiveExtractionError& error) {
            EXPECT_EQ(error.stage(), Stage::process) << error.what();
        }
        std::vector<std::string> besideDestination;
        // folderTree gives paths relative to the folder it lists, so entries under the destination
        // are filtered out by their "a/b/dest/" prefix. Anything left beyond the five expected
        // paths was written outside the destination.
        for (const auto& path : folderTree(work.path())) {
            if (path.rfind("a/b/dest/", 0) != 0) {
                besideDestination.push_back(path);
            }
        }
        // The comparison is of ordered vectors, so folderTree must list these paths in this order.
        EXPECT_EQ(besideDestination,
                  (std::vector<std::string>{"a", "a/b", "a/b/dest", "a/b/outside.txt", "hostile.tar"}));
        EXPECT_EQ(fileContents(work.file("a/b/outside.txt")), "keep");
        // No link that stays behind leads out.
        for (const auto& path : folderTree(destination)) {
            std::error_code error;
            // canonical fails on dangling links and other paths it cannot resolve; those are
            // skipped, and only the paths that resolve are checked.
            const fs::path resolved = fs::canonical(destination + "/" + path, error);
            if (!error) {
                // rfind with a position of 0 tests for a prefix: the resolved path must start with
                // the destination.
                EXPECT_EQ(resolved.string().rfind(destination, 0), 0u) << path << " -> " << resolved;
            }
        }
    }
}

// Each broken input fails at its own stage: a missing file at openFile, a file that is not an
// archive at openDecode, and a truncated archive at process.
TEST(ArchiveExtraction, BrokenArchivesFailAtTheirStage) {
    using Stage = ArchiveExtractionError::Stage;
    TemporaryDirectory work("wendar-archive-");
    fs::create_directory(work.file("dest"));
    // Data that does not compress keeps the gzip file large, so cutting it in half ends the
    // archive inside big.txt's data rather than before its header.
    writeTestArchive(work.file("full.tar.gz"), "tar.gz", "file big.txt " + lettersThatDoNotCompress(200000) + "\n");
    std::string whole = fileContents(work.file("full.tar.gz"));
    // The first half of the bytes still opens and decodes; the archive then ends early, during
    // processing.
    std::ofstream(work.file("truncated.tar.gz"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    std::ofstream(work.file("page.html")) << "<html><body>Not Found</body></html>";

    struct Case {
        const char* what;
        std::string archive;
        Stage stage;
    } cases[] = {
        {"missing file", work.file("none.tar.gz"), Stage::openFile},
        {"not an archive", work.file("page.html"), Stage::openDecode},
        {"truncated", work.file("truncated.tar.gz"), Stage::process},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ArchiveExtraction::extract(c.archive, work.file("dest"));
            ADD_FAILURE() << "unpacked";
        } catch (const ArchiveExtractionError& error) {
            EXPECT_EQ(error.stage(), c.stage) << error.what();
        }
    }
}

// A write that fails (a full file system) fails the unpacking, and so does an
// archive that unpacks to more than the limit; the entry being written goes
// and nothing after it is unpacked.
TEST(ArchiveExtraction, AFailedWriteOrTooMuchDataFailsAndLeavesNoPartialFile) {
    TemporaryDirectory work("wendar-archive-");
    // big.bin holds 16 << 20 = 16777216 zero characters, which compress well: the archive stays
    // small but unpacks far larger. It sits between two small files, so the test can see where the
    // unpacking stopped.
    writeTestArchive(work.file("big.tar.gz"), "tar.gz",
                     "file first.txt first\nfile big.bin " + std::string(16 << 20, '0') + "\nfile after.txt next\n");

    fs::create_directory(work.file("limited"));
    try {
        // The limit is 1 << 20 = 1048576 bytes. first.txt fits, big.bin passes the limit, and the
        // error code must be EFBIG.
        ArchiveExtraction::extract(work.file("big.tar.gz"), work.file("limited"), 1 << 20);
        ADD_FAILURE() << "unpacked past the limit";
    } catch (const ArchiveExtractionError& error) {
        EXPECT_EQ(error.stage(), ArchiveExtractionError::Stage::process);
        EXPECT_EQ(error.code(), EFBIG) << error.what();
    }
    // Only first.txt remains: the partial big.bin was removed, and after.txt was never unpacked.
    EXPECT_EQ(folderTree(work.file("limited")), std::vector<std::string>{"first.txt"});

    // The limit check above runs for any user; only the tmpfs part below needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    const std::string small = work.file("small");
    fs::create_directory(small);
    // The small file system lives in a mount namespace of a thread of its own:
    // nobody else sees it, and it goes with the thread even if the test dies.
    std::string skipped;
    std::thread([&] {
        // unshare gives this thread a mount namespace of its own. Remounting "/" recursively
        // private keeps the tmpfs mount from propagating back to the namespace shared by the rest
        // of the process.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skipped = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        // A tmpfs capped at 4 MiB cannot hold the 16 MiB big.bin, so a write fails partway through
        // that entry.
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
            skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        try {
            // No byte limit is passed here, so only the full file system can stop the extraction.
            ArchiveExtraction::extract(work.file("big.tar.gz"), small);
            ADD_FAILURE() << "unpacked 16 MiB into 4 MiB";
        } catch (const ArchiveExtractionError& error) {
            EXPECT_EQ(error.stage(), ArchiveExtractionError::Stage::process) << error.what();
        }
        EXPECT_EQ(folderTree(small), std::vector<std::string>{"first.txt"});
    }).join();
    // A host that cannot give this thread a private namespace or a tmpfs skips the test rather
    // than failing it.
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    // In the test thread's namespace, the folder was never mounted over and must still be empty.
    EXPECT_TRUE(fs::is_empty(small)) << "the small file system was seen outside its namespace";
}
