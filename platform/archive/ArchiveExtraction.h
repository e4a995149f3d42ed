#pragma once

#include "platform/errors/Error.h"

#include <cstdint>
#include <string>

namespace wendar::archive {

// Why an unpacking failed, and at which stage.
class ArchiveExtractionError : public Error {
public:
    enum class Stage {
        openFile,          // the archive file cannot be opened
        openDecompression, // no compression or archive reader could start on it
        openDecode,        // the content is no archive that libarchive knows
        openExtract,       // the writer into the destination cannot be made
        process            // a broken, truncated or hostile entry, or a failed write
    };

    // code: an error number (0 when there is none, as for a refused entry).
    ArchiveExtractionError(Stage stage, int code, std::string message)
        : stage_(stage), code_(code), message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    std::string text() const override {
        return "ArchiveExtractionError(stage: " + std::to_string(int(stage_)) + ", code: " + std::to_string(code_) +
               ", message: " + quotedErrorPayload(message_) + ")";
    }

    Stage stage() const { return stage_; }
    int code() const { return code_; }

private:
    Stage stage_;
    int code_;
    std::string message_;
};

// Unpacks an archive into a folder with libarchive. The format and the
// compression are found from the content, whatever the file's name: tar in
// every variant, zip, cpio, 7z and the other formats libarchive reads, with
// gzip, bzip2, xz, zstd and the other filters.
//
// Nothing is written outside the destination: an entry with an absolute path
// or a ".." component, a symlink whose target leaves the destination (resolved
// through the links already unpacked, so that a chain of links cannot lead
// out either), writing through a symlink, and devices, fifos and sockets all
// fail the unpacking. A failed write (a full disk) fails it too, and so does
// unpacking more than maximumSize bytes in all; the entry being written then
// is removed. Owners are not restored; modes follow the umask, without set-id
// bits. Entries already written before a failure stay: unpack into a fresh
// folder.
class ArchiveExtraction {
public:
    static constexpr std::uint64_t defaultMaximumSize = std::uint64_t(4) << 30;

    // destination: an existing folder. Blocking. Throws ArchiveExtractionError.
    static void extract(const std::string& archivePath, const std::string& destination,
                        std::uint64_t maximumSize = defaultMaximumSize);
};

} // namespace wendar::archive
