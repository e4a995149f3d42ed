#include "platform/archive/ArchiveExtraction.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// A symlink may point anywhere inside the destination, never out of it.
void checkSymlinkTarget(const std::string& relativePath, const char* target) {
    std::string text = target ? target : "";
    if (text.empty() || text[0] == '/') {
        refuse(relativePath, "symlink to an absolute path");
    }
    std::vector<std::string> resolved = componentsOf(relativePath);
    resolved.pop_back(); // the link's own name
    for (const auto& component : componentsOf(text)) {
        if (component != "..") {
            resolved.push_back(component);
        } else if (resolved.empty()) {
            refuse(relativePath, "symlink that leaves the destination");
        } else {
            resolved.pop_back();
        }
    }
}

void copyData(struct archive* reader, struct archive* writer) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            return;
        }
        if (r < ARCHIVE_WARN) {
            fail(Stage::process, reader);
        }
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
            fail(Stage::process, writer);
        }
    }
}

} // namespace

void ArchiveExtraction::extract(const std::string& archivePath, const std::string& destination) {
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
                checkSymlinkTarget(relative, archive_entry_symlink(entry));
                break;
            default:
                refuse(relative, "neither a file, a folder nor a symlink");
            }
        }
        archive_entry_set_pathname(entry, (root + "/" + relative).c_str());
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            fail(Stage::process, writer.get());
        }
        // Also when no size is known (zip entries written from a stream).
        copyData(reader.get(), writer.get());
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            fail(Stage::process, writer.get());
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        fail(Stage::process, writer.get());
    }
}

} // namespace wendar::archive
