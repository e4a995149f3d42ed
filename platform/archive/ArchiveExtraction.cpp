#include "platform/archive/ArchiveExtraction.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace wendar::archive {

namespace {

using Stage = ArchiveExtractionError::Stage;

struct ReaderFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

[[noreturn]] void fail(Stage stage, struct archive* a) {
    const char* message = archive_error_string(a);
    throw ArchiveExtractionError(stage, archive_errno(a), message ? message : "Archive error");
}

[[noreturn]] void refuse(const std::string& path, const char* why) {
    throw ArchiveExtractionError(Stage::process, 0, "Refused archive entry \"" + path + "\": " + why);
}

// The path's names, without empty and "." ones ("a//./b/" gives a, b).
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> components;
    for (const auto& element : std::filesystem::path(path).relative_path()) {
        if (!element.empty() && element != ".") {
            components.push_back(element.string());
        }
    }
    return components;
}

// The entry's path relative to the destination, "" for the archive's root
// folder itself; refuses absolute paths and ".." components.
std::string relativePathOf(const char* entryPath) {
    std::string path = entryPath ? entryPath : "";
    if (!path.empty() && path[0] == '/') {
        refuse(path, "absolute path");
    }
    std::string relative;
    for (const auto& component : componentsOf(path)) {
        if (component == "..") {
            refuse(path, "parent-folder component");
        }
        relative += (relative.empty() ? "" : "/") + component;
    }
    return relative;
}

std::string joined(const std::vector<std::string>& components) {
    std::string path;
    for (const auto& component : components) {
        path += (path.empty() ? "" : "/") + component;
    }
    return path;
}

// Whether a symlink in `folder` (components below root) with this target
// stays inside root, following the links that are already on disk below root
// the way the system would. Absolute targets and long chains count as leaving.
bool staysInside(const std::string& root, std::vector<std::string> folder, const std::string& target) {
    if (target.empty() || target[0] == '/') {
        return false;
    }
    std::vector<std::string> pending = componentsOf(target);
    std::reverse(pending.begin(), pending.end());
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == "..") {
            if (folder.empty()) {
                return false;
            }
            folder.pop_back();
            continue;
        }
        folder.push_back(component);
        const std::string path = root + "/" + joined(folder);
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            continue; // a folder, a file, or nothing yet
        }
        if (++links > 40) {
            return false;
        }
        std::error_code error;
        const std::string next = std::filesystem::read_symlink(path, error).string();
        if (error || next.empty() || next[0] == '/') {
            return false;
        }
        folder.pop_back();
        std::vector<std::string> inner = componentsOf(next);
        pending.insert(pending.end(), inner.rbegin(), inner.rend());
    }
    return true;
}

// A symlink may point anywhere inside the destination, never out of it.
void checkSymlinkTarget(const std::string& root, const std::string& relativePath, const char* target) {
    std::string text = target ? target : "";
    if (text.empty() || text[0] == '/') {
        refuse(relativePath, "symlink to an absolute path");
    }
    std::vector<std::string> folder = componentsOf(relativePath);
    folder.pop_back(); // the link's own name
    if (!staysInside(root, folder, text)) {
        refuse(relativePath, "symlink that leaves the destination");
    }
}

// Once everything is written, every symlink below root is checked again as it
// now lies: a later entry (another link, a hard link to a link) may have
// changed where an earlier one leads. A link that leads out is removed.
void checkAllSymlinks(const std::string& root) {
    std::error_code error;
    std::vector<std::string> escaping;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_symlink(error)) {
            continue;
        }
        const std::string relative = it->path().lexically_relative(root).string();
        std::vector<std::string> folder = componentsOf(relative);
        folder.pop_back();
        std::error_code readError;
        const std::string target = std::filesystem::read_symlink(it->path(), readError).string();
        if (readError || !staysInside(root, folder, target)) {
            escaping.push_back(it->path().string());
        }
    }
    if (error) {
        throw ArchiveExtractionError(Stage::process, error.value(), root + ": " + error.message());
    }
    for (const auto& path : escaping) {
        ::unlink(path.c_str());
    }
    if (!escaping.empty()) {
        refuse(std::filesystem::path(escaping.front()).lexically_relative(root).string(),
               "symlink that leaves the destination");
    }
}

// Copies one entry's data. A failed write is a failure (libarchive reports it
// as a warning); `written` counts the bytes of every entry against the limit.
void copyData(struct archive* reader, struct archive* writer, std::uint64_t& written, std::uint64_t maximumSize) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t entryEnd = 0;
    const std::uint64_t before = written;
    while (true) {
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            return;
        }
        if (r < ARCHIVE_WARN) {
            fail(Stage::process, reader);
        }
        // Holes of a sparse entry count as written: they are the file's size.
        entryEnd = std::max<std::uint64_t>(entryEnd, std::uint64_t(std::max<la_int64_t>(offset, 0)) + size);
        written = before + entryEnd;
        if (written > maximumSize) {
            throw ArchiveExtractionError(Stage::process, EFBIG,
                                         "The archive unpacks to more than " + std::to_string(maximumSize) +
                                             " bytes");
        }
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            fail(Stage::process, writer);
        }
    }
}

} // namespace

void ArchiveExtraction::extract(const std::string& archivePath, const std::string& destination,
                                std::uint64_t maximumSize) {
    // Entries are written by absolute path below the destination's real path,
    // so that the symlink check of libarchive sees no symlink above it.
    char resolved[PATH_MAX];
    if (!::realpath(destination.c_str(), resolved)) {
        throw ArchiveExtractionError(Stage::openExtract, errno, destination + ": " + std::strerror(errno));
    }
    const std::string root = resolved;

    Descriptor file{::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        throw ArchiveExtractionError(Stage::openFile, errno, archivePath + ": " + std::strerror(errno));
    }
    std::unique_ptr<struct archive, ReaderFree> reader(archive_read_new());
    if (!reader) {
        throw ArchiveExtractionError(Stage::openDecompression, ENOMEM, "Out of memory");
    }
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    // Opening already looks for a known format in what the filters give; an
    // unknown one is libarchive's file-format error (EILSEQ on Linux).
    if (archive_read_open_fd(reader.get(), file.fd, 64 * 1024) != ARCHIVE_OK) {
        fail(archive_errno(reader.get()) == EILSEQ ? Stage::openDecode : Stage::openDecompression, reader.get());
    }

    std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
    if (!writer) {
        throw ArchiveExtractionError(Stage::openExtract, ENOMEM, "Out of memory");
    }
    // The paths carry the destination's absolute prefix, so the absolute-path
    // rule is ours (relativePathOf); libarchive checks ".." and symlinks again.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    bool first = true;
    std::uint64_t written = 0;
    while (true) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r < ARCHIVE_WARN) {
            fail(first ? Stage::openDecode : Stage::process, reader.get());
        }
        first = false;

        const std::string relative = relativePathOf(archive_entry_pathname(entry));
        if (relative.empty()) {
            continue;
        }
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const std::string target = relativePathOf(hardlink);
            if (target.empty()) {
                refuse(relative, "hard link to the destination itself");
            }
            archive_entry_set_hardlink(entry, (root + "/" + target).c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG:
            case AE_IFDIR:
                break;
            case AE_IFLNK:
                checkSymlinkTarget(root, relative, archive_entry_symlink(entry));
                break;
            default:
                refuse(relative, "neither a file, a folder nor a symlink");
            }
        }
        const std::string path = root + "/" + relative;
        archive_entry_set_pathname(entry, path.c_str());
        const bool regularFile = !archive_entry_hardlink(entry) && archive_entry_filetype(entry) == AE_IFREG;
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            fail(Stage::process, writer.get());
        }
        try {
            // Also when no size is known (zip entries written from a stream).
            copyData(reader.get(), writer.get(), written, maximumSize);
            if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
                fail(Stage::process, writer.get());
            }
        } catch (const ArchiveExtractionError&) {
            // No half-written file stays behind.
            if (regularFile) {
                writer.reset();
                ::unlink(path.c_str());
            }
            throw;
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        fail(Stage::process, writer.get());
    }
    checkAllSymlinks(root);
}

} // namespace wendar::archive
