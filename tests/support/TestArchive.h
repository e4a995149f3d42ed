#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wendar::test {

// An archive for tests, written with python3's tarfile or zipfile modules, so
// that tests can build hostile archives no well-behaved tool would write.
// format: "tar.gz", "tar" or "zip". Each entry is one line
// "<kind> <name>[ <value>]": "file <name> <content>", "dir <name>",
// "symlink <name> <target>", "hardlink <name> <target>", "fifo <name>"
// (symlinks, hard links and fifos in tar only).
struct TestArchive {
    std::string path;
    std::string format;
    std::string entries;
};

// Writes the archives with one run of python: a test that needs several
// writes them at once, as a python start takes long on a busy machine.
void writeTestArchives(const std::vector<TestArchive>& archives);
void writeTestArchive(const std::string& path, const std::string& format, const std::string& entries);

// Pseudo-random letters: data that a compressor cannot shrink, so that half
// of a compressed archive ends inside its first entry's data.
std::string lettersThatDoNotCompress(std::size_t count);

// Every path below folder, relative to it, sorted; symlinks are not followed.
std::vector<std::string> folderTree(const std::string& folder);

} // namespace wendar::test
