// Unpacking real archives, well-formed and hostile, into temporary folders.

#include "platform/archive/ArchiveExtraction.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestArchive.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace wendar;
using namespace wendar::test;
using archive::ArchiveExtraction;
using archive::ArchiveExtractionError;
namespace fs = std::filesystem;

TEST(ArchiveExtraction, UnpacksByContentWhateverTheName) {
    TemporaryDirectory work("wendar-archive-");
    const std::string entries = "dir Site\nfile Site/App.bundle/index.html <h1>hi</h1>\nfile top.txt top\n";
    for (const std::string format : {"tar.gz", "zip", "tar"}) {
        SCOPED_TRACE(format);
        const std::string archive = work.file(format + ".kestroframe");
        writeTestArchive(archive, format, entries);
        const std::string destination = work.file("out-" + format);
        fs::create_directory(destination);
        ArchiveExtraction::extract(archive, destination);
        EXPECT_EQ(fileContents(destination + "/Site/App.bundle/index.html"), "<h1>hi</h1>");
        EXPECT_EQ(fileContents(destination + "/top.txt"), "top");
    }

    // Links that stay inside are fine.
    const std::string archive = work.file("links.tar");
    writeTestArchive(archive, "tar",
                     "file a/data.txt data\nsymlink a/b/up ../data.txt\nhardlink a/copy.txt a/data.txt\n");
    fs::create_directory(work.file("links"));
    ArchiveExtraction::extract(archive, work.file("links"));
    EXPECT_EQ(fs::read_symlink(work.file("links/a/b/up")), "../data.txt");
    EXPECT_EQ(fileContents(work.file("links/a/copy.txt")), "data");
}

TEST(ArchiveExtraction, RefusesWhatWouldLeaveTheDestination) {
    using Stage = ArchiveExtractionError::Stage;
    struct Case {
        const char* what;
        std::string entries;
    } cases[] = {
        {"parent-folder component", "file ok.txt fine\nfile ../escaped.txt bad\n"},
        {"nested parent component", "file a/../../escaped.txt bad\n"},
        {"absolute path", "file /tmp/wendar-escaped-absolute.txt bad\n"},
        {"symlink out", "symlink link ../outside\n"},
        {"absolute symlink", "symlink link /etc\n"},
        {"through a symlink", "symlink link .\nsymlink link/x ../../escaped.txt\n"},
        {"write through an inner symlink", "dir d\nsymlink s d\nfile s/x.txt through\n"},
        {"hard link out", "hardlink link ../outside.txt\n"},
        {"fifo", "fifo pipe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deep enough that every escape in the table lands inside work.
        TemporaryDirectory work("wendar-archive-");
        const std::string destination = work.file("a/b/dest");
        fs::create_directories(destination);
        std::ofstream(work.file("a/b/outside.txt")) << "keep";
        writeTestArchive(work.file("hostile.tar"), "tar", c.entries);
        try {
            ArchiveExtraction::extract(work.file("hostile.tar"), destination);
            ADD_FAILURE() << "unpacked";
        } catch (const ArchiveExtractionError& error) {
            EXPECT_EQ(error.stage(), Stage::process) << error.what();
        }
        std::vector<std::string> besideDestination;
        for (const auto& path : folderTree(work.path())) {
            if (path.rfind("a/b/dest/", 0) != 0) {
                besideDestination.push_back(path);
            }
        }
        EXPECT_EQ(besideDestination,
                  (std::vector<std::string>{"a", "a/b", "a/b/dest", "a/b/outside.txt", "hostile.tar"}));
        EXPECT_EQ(fileContents(work.file("a/b/outside.txt")), "keep");
        EXPECT_NE(access("/tmp/wendar-escaped-absolute.txt", F_OK), 0);
    }
}

TEST(ArchiveExtraction, BrokenArchivesFailAtTheirStage) {
    using Stage = ArchiveExtractionError::Stage;
    TemporaryDirectory work("wendar-archive-");
    fs::create_directory(work.file("dest"));
    writeTestArchive(work.file("full.tar.gz"), "tar.gz", "file big.txt " + lettersThatDoNotCompress(200000) + "\n");
    std::string whole = fileContents(work.file("full.tar.gz"));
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
