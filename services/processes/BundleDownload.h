#pragma once

#include "platform/net/HttpDownload.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wendar {

// Fetches a content bundle for the content framework: downloads the archive,
// unpacks it and answers the path of the bundle inside. The download and the
// unpacking happen in hidden temporary folders beside the destination; the
// unpacked one replaces the destination only when both succeeded and a bundle
// was found: a failed download or a broken archive leaves the bundle that
// worked. The downloaded archive itself is removed in every case.
//
// Errors are ipc::IpcError: the domain "KestroframeProcesses" with the codes
// below, or the error of the transfer, the file system or libarchive as it
// came.
class BundleDownload {
public:
    // Codes of the domain "KestroframeProcesses".
    enum Code : std::int64_t {
        invalidDownloadURL = 1,
        noDataReceived = 2,
        noBundleFound = 3,
        unsupportedArchiveFormat = 4,
        destinationOutsideCache = 5,
        invalidArchiveFilename = 6,
        unexpectedHTTPStatus = 7,
        archiveTooLarge = 8,
        tooManyDownloads = 9,
        failedToOpenArchiveByteStream = 10,
        failedToOpenDecompressionStream = 11,
        failedToOpenDecodeStream = 12,
        failedToOpenExtractStream = 13,
    };

    // A generous limit for one archive.
    static constexpr std::uint64_t maximumArchiveSize = std::uint64_t(2) << 30;

    // The checked arguments of one download.
    struct Request {
        std::string downloadURL;
        std::string destination; // below the real path of the cache folder
        std::string archiveFilename;
    };

    // Checks the arguments, quickly, before anything is fetched: the URL
    // (invalidDownloadURL), the destination, which must lie inside
    // cacheFolder (destinationOutsideCache; the folders up to its parent are
    // created), and the file name, one plain path component
    // (invalidArchiveFilename). Throws ipc::IpcError.
    static Request prepare(const std::string& downloadURL, const std::string& destinationDirectory,
                           const std::string& archiveFilename, const std::string& cacheFolder);

    // Blocking: downloads, unpacks and swaps in; returns the bundle's path
    // below the destination. Cancelling ends the transfer (G_IO_ERROR_CANCELLED),
    // and skips the unpacking (noBundleFound) once the transfer is over: the
    // caller has gone. Throws ipc::IpcError.
    static std::string run(const Request& request, net::HttpDownloadCancellation& cancellation,
                           std::uint64_t maxArchiveSize = maximumArchiveSize);

    // The first item below folder, in name order, depth first, whose
    // extension is "bundle" in any case; hidden items are skipped and hidden
    // folders not entered; symlinked folders are not entered.
    static std::optional<std::string> findBundle(const std::string& folder);

    // The folder of the content framework's caches: destinations must lie
    // inside it ("~/Library/dev.zorvane.Wendar/Caches" of the service's user).
    static std::string cacheFolder();
};

} // namespace wendar
