/*
 * Builds test archives by sending a text description of each one to a single run of the system
 * python, whose embedded script writes tar, gzipped tar or zip files entry by entry.
 * writeTestArchive wraps one archive into the list form that writeTestArchives takes. The file
 * also gives tests incompressible filler text and a sorted listing of a folder, for comparing what
 * an extraction left behind.
 */
#include "tests/support/TestArchive.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/SystemPython.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace wendar::test {

void writeTestArchives(const std::vector<TestArchive>& archives) {
    // Each archive on standard input: "<format> <length of the entries> <path>",
    // a newline, and the entries.
    static const char* script = R"PY(
import io, sys, tarfile, zipfile

def write(path, fmt, spec):
    entries = [line.split(" ", 2) for line in spec.splitlines() if line.strip()]
    if fmt == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for e in entries:
                if e[0] == "file":
                    z.writestr(e[1], e[2] if len(e) > 2 else "")
                elif e[0] == "dir":
                    z.writestr(e[1].rstrip("/") + "/", "")
                else:
                    raise SystemExit("zip cannot hold " + e[0])
        return
    with tarfile.open(path, "w:gz" if fmt == "tar.gz" else "w", format=tarfile.GNU_FORMAT) as t:
        for e in entries:
            info = tarfile.TarInfo(e[1])
            data = None
            if e[0] == "file":
                data = (e[2] if len(e) > 2 else "").encode()
                info.size = len(data)
                info.mode = 0o644
            elif e[0] == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif e[0] == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, e[2]
            elif e[0] == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, e[2]
            elif e[0] == "fifo":
                info.type = tarfile.FIFOTYPE
            t.addfile(info, io.BytesIO(data) if data is not None else None)

data = sys.stdin.buffer.read()
at = 0
while at < len(data):
    end = data.index(b"\n", at)
    fmt, length, path = data[at:end].decode().split(" ", 2)
    at = end + 1 + int(length)
    write(path, fmt, data[end + 1:at].decode())
)PY";
    std::string input;
    for (const TestArchive& archive : archives) {
        // The length is entries.size() in bytes, so entries may hold newlines: the script skips
        // exactly that many bytes after the header's newline to find the next header. Because it
        // splits the header at most twice, the path may contain spaces but the format may not. For
        // example, path "/t/a.zip", format "zip" and entries "dir d\n" give "zip 6 /t/a.zip\ndir
        // d\n".
        input += archive.format + " " + std::to_string(archive.entries.size()) + " " + archive.path + "\n" +
                 archive.entries;
    }
    ChildProcess::checkedOutput({systemPython, "-c", script}, {}, input);
}

void writeTestArchive(const std::string& path, const std::string& format, const std::string& entries) {
    writeTestArchives({{path, format, entries}});
}

std::string lettersThatDoNotCompress(std::size_t count) {
    std::string letters;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // This is a linear congruential step with a fixed seed, so the same count gives the same
        // letters on every run. The top eight bits (0 to 255), taken modulo 26, pick the letter.
        letters += char('a' + (state >> 24) % 26);
    }
    return letters;
}

std::vector<std::string> folderTree(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    // The standard iterator does not descend through directory symlinks by default, and it lists
    // directories as well as files.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        paths.push_back(entry.path().lexically_relative(folder).string());
    }
    // Sorting makes the result independent of the order in which the filesystem returns entries.
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace wendar::test
