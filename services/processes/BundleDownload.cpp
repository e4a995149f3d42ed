/*
 * Checks the arguments of a bundle download, then fetches and unpacks the archive in hidden
 * temporary folders beside the destination and swaps the result into place. prepare must come
 * first: it turns the caller's strings into a Request whose destination lies below the real cache
 * folder. run downloads into one temporary folder and unpacks into another. It looks for the first
 * bundle with findBundle and exchanges the unpacked folder with the destination. Both temporary
 * folders, including whatever was swapped out into one, are removed when run returns or throws.
 */
#include "services/processes/BundleDownload.h"

#include "platform/archive/ArchiveExtraction.h"
#include "platform/net/HttpDownload.h"
#include "platform/values/HomeFolder.h"
#include "platform/values/RealPath.h"
#include "platform/values/UnicodeText.h"
#include "services/processes/KestroframeProcessesError.h"
#include "shared/KestroframeProcessesProtocol.h"

#include <glib.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace wendar {

namespace fs = std::filesystem;

namespace {

ipc::IpcError error(BundleDownload::Code code, std::string description) {
    return KestroframeProcessesError::error(code, std::move(description));
}

// Builds an error in GLib's file error domain from an errno value, with the path and the system's
// text in the message.
ipc::IpcError fileError(int number, const std::string& path) {
    return ipc::IpcError(g_quark_to_string(G_FILE_ERROR), g_file_error_from_errno(number),
                         path + ": " + std::strerror(number));
}

bool isInside(const std::string& path, const std::string& folder) {
    // True only for a path strictly below folder: the folder itself is not inside, and the '/'
    // test keeps "/c/abc" from counting as inside "/c/ab".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The extension as Foundation reads it: after the last dot of the name, none
// for a name that only starts with a dot.
std::string lowercaseExtension(const std::string& name) {
    // Examples: "x.ZIP" gives "zip", "a.b.bundle" gives "bundle", ".bundle" gives none, and "a."
    // gives the empty extension.
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return "";
    }
    return asciiLowercased(name.substr(dot + 1));
}

bool isUnpacked(const std::string& extension) {
    // An empty extension counts as an archive to unpack, so a name without a dot is handed to
    // extraction.
    return extension.empty() || extension == "aar" || extension == "aa" || extension == "archive" ||
           extension == "kestroframe";
}

// A temporary folder that goes with everything in it unless it was swapped in.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& besides) {
        std::string name = besides;
        auto slash = name.rfind('/');
        // The dot goes after the last slash, so the folder is hidden and sits in the destination's
        // own parent. With no slash, npos + 1 wraps to 0 and the dot goes first. Example:
        // "/c/x/dest" becomes "/c/x/.dest.download-XXXXXX" before mkdtemp fills in the Xs.
        name.insert(slash + 1, ".");
        name += ".download-XXXXXX";
        // mkdtemp rewrites the trailing Xs in place, which is why the string's own mutable buffer
        // is passed.
        if (!::mkdtemp(name.data())) {
            throw fileError(errno, name);
        }
        path_ = name;
    }
    // Errors are ignored so the destructor never throws while an exception unwinds. After an
    // exchange, path_ names the old destination content, which goes here.
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

    // Puts this folder's content at destination in one step; what was there
    // before ends up here and goes with this object.
    void swapInto(const std::string& destination) {
        struct stat info;
        // lstat does not follow links, so a symlink at the destination counts as present and the
        // exchange below moves the link itself.
        if (::lstat(destination.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                throw fileError(errno, destination);
            }
            // Nothing is there yet, so a plain rename moves the folder in. path_ is then cleared
            // so the destructor does not remove the new destination.
            if (::rename(path_.c_str(), destination.c_str()) != 0) {
                throw fileError(errno, destination);
            }
            path_.clear();
            return;
        }
        // RENAME_EXCHANGE swaps both names in one step: the destination now holds the new content,
        // and path_ names the old content, which the destructor removes.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
            throw fileError(errno, destination);
        }
    }

private:
    std::string path_;
};

ipc::IpcError fromDownload(const net::HttpDownloadError& failure) {
    using Kind = net::HttpDownloadError::Kind;
    // Only an invalid URL, an HTTP status and the size limit have codes of their own. Transport
    // and file failures keep the download's own domain, code and text.
    switch (failure.kind()) {
    case Kind::invalidURL:
        return error(BundleDownload::invalidDownloadURL, "Invalid download URL");
    case Kind::status:
        return error(BundleDownload::unexpectedHTTPStatus,
                     "Download failed with HTTP status " + std::to_string(failure.code()));
    case Kind::tooLarge:
        return error(BundleDownload::archiveTooLarge,
                     "Archive larger than " + std::to_string(failure.code()) + " bytes");
    case Kind::transport:
    case Kind::file:
        break;
    }
    return ipc::IpcError(failure.domain(), failure.code(), failure.what());
}

ipc::IpcError fromExtraction(const archive::ArchiveExtractionError& failure) {
    using Stage = archive::ArchiveExtractionError::Stage;
    // Failures while opening the streams get fixed codes. A failure while processing entries keeps
    // libarchive's code and message under the domain "libarchive".
    switch (failure.stage()) {
    case Stage::openFile:
        return error(BundleDownload::failedToOpenArchiveByteStream, "Failed to open archive byte stream");
    case Stage::openDecompression:
        return error(BundleDownload::failedToOpenDecompressionStream, "Failed to open decompression stream");
    case Stage::openDecode:
        return error(BundleDownload::failedToOpenDecodeStream, "Failed to open decode stream");
    case Stage::openExtract:
        return error(BundleDownload::failedToOpenExtractStream, "Failed to open extract stream");
    case Stage::process:
        break;
    }
    return ipc::IpcError("libarchive", failure.code(), failure.what());
}

// The download's rate floor; tests shorten its window
// (KESTROPROCESSES_DOWNLOAD_RATE_WINDOW_MS) so that a crawling server is
// given up in seconds rather than a minute.
net::HttpDownload::MinimumRate downloadMinimumRate() {
    // Computed once, on the first call, so later changes to the environment variable have no
    // effect. Only a whole positive decimal number is taken: "250" sets a 250 ms window, while
    // "250ms", "0" or "-5" keep the default.
    static const net::HttpDownload::MinimumRate rate = [] {
        net::HttpDownload::MinimumRate floor = net::HttpDownload::defaultMinimumRate;
        if (const char* text = std::getenv("KESTROPROCESSES_DOWNLOAD_RATE_WINDOW_MS")) {
            char* end = nullptr;
            long value = std::strtol(text, &end, 10);
            if (end != text && *end == '\0' && value > 0) {
                floor.window = std::chrono::milliseconds(value);
            }
        }
        return floor;
    }();
    return rate;
}

} // namespace

std::string BundleDownload::cacheFolder() { return expandingTildeInPath(KestroframeProcessesProtocol::bundleCacheFolder); }

BundleDownload::Request BundleDownload::prepare(const std::string& downloadURL, const std::string& destinationDirectory,
                                                const std::string& archiveFilename, const std::string& cacheFolder) {
    // The URL is checked before any folder is created, so a bad URL leaves the file system
    // untouched.
    if (!net::HttpDownload::isDownloadableURL(downloadURL)) {
        throw error(invalidDownloadURL, "Invalid download URL");
    }

    // Lexically first, so that nothing is created outside the cache folder;
    // then by real paths, so that no symlink leads out of it.
    const ipc::IpcError outside = error(destinationOutsideCache, "Destination directory outside the bundle cache");
    // lexically_normal resolves "." and ".." on the text. A trailing slash leaves an empty
    // filename, which is dropped so that "/c/x/" and "/c/x" compare alike.
    fs::path destination = fs::path(destinationDirectory).lexically_normal();
    if (!destination.has_filename()) {
        destination = destination.parent_path();
    }
    // Any ".." that normalization could not remove is refused outright.
    for (const auto& component : destination) {
        if (component == "..") {
            throw outside;
        }
    }
    fs::path cache = fs::path(cacheFolder).lexically_normal();
    if (!cache.has_filename()) {
        cache = cache.parent_path();
    }
    // The destination must be absolute and strictly inside the cache, so the cache folder itself
    // cannot be a destination. Example: cache "/h/Caches" accepts "/h/Caches/k/b" but not
    // "/h/Caches" or "/h/CachesX/b".
    if (!destination.is_absolute() || !isInside(destination.string(), cache.string())) {
        throw outside;
    }
    const std::string parent = destination.parent_path().string();
    // Only the parent is created, with mode 0700 for new folders. The destination itself is put in
    // place later by run through a rename.
    if (g_mkdir_with_parents(parent.c_str(), 0700) != 0) {
        throw fileError(errno, parent);
    }
    // Real paths are compared only after the parent exists, so a symlink anywhere up to the parent
    // that leads outside the cache is refused. The parent may be the cache itself.
    auto realCache = realPath(cache.string());
    auto realParent = realPath(parent);
    if (!realCache || !realParent || !(*realParent == *realCache || isInside(*realParent, *realCache))) {
        throw outside;
    }

    // The name becomes a single entry of a temporary folder, so it must be one component with no
    // slash or NUL.
    if (archiveFilename.empty() || archiveFilename == "." || archiveFilename == ".." ||
        archiveFilename.find('/') != std::string::npos || archiveFilename.find('\0') != std::string::npos) {
        throw error(invalidArchiveFilename, "Invalid archive file name");
    }
    // The destination is rebuilt on the real parent, so later steps do not pass through links in
    // the path the caller gave.
    return Request{downloadURL, *realParent + "/" + destination.filename().string(), archiveFilename};
}

std::string BundleDownload::run(const Request& request, net::HttpDownloadCancellation& cancellation,
                                std::uint64_t maxArchiveSize) {
    // Both temporary folders exist before the transfer starts, and they are destroyed in reverse
    // order when run leaves, whether by return or by exception.
    TemporaryFolder folder(request.destination);
    // The archive apart from what it unpacks to: an entry of its own name
    // cannot overwrite it, and it goes when this folder goes.
    TemporaryFolder download(request.destination);
    const std::string archivePath = download.path() + "/" + request.archiveFilename;
    std::uint64_t size = 0;
    try {
        size =
            net::HttpDownload::downloadToFile(request.downloadURL, archivePath, maxArchiveSize,
                                              std::chrono::minutes(15), downloadMinimumRate(), &cancellation);
    } catch (const net::HttpDownloadError& failure) {
        throw fromDownload(failure);
    }
    // An empty body is refused before anything is moved, so the destination stays as it was.
    if (size == 0) {
        throw error(noDataReceived, "No data received");
    }

    std::string found;
    const std::string extension = lowercaseExtension(request.archiveFilename);
    // A ".bundle" file is itself the bundle: it moves from the download folder into the folder
    // that will be swapped in, without unpacking.
    if (extension == "bundle") {
        found = folder.path() + "/" + request.archiveFilename;
        if (::rename(archivePath.c_str(), found.c_str()) != 0) {
            throw fileError(errno, found);
        }
    } else if (!isUnpacked(extension)) {
        throw error(unsupportedArchiveFormat, "Unsupported archive format");
    } else {
        // Cancellation is checked only here, between the transfer and the extraction.
        if (cancellation.isCancelled()) {
            throw error(noBundleFound, "No bundle found in archive");
        }
        try {
            archive::ArchiveExtraction::extract(archivePath, folder.path());
        } catch (const archive::ArchiveExtractionError& failure) {
            throw fromExtraction(failure);
        }
        auto bundle = findBundle(folder.path());
        if (!bundle) {
            throw error(noBundleFound, "No bundle found in archive");
        }
        found = *bundle;
    }
    // The bundle's path relative to the temporary folder, taken before the swap, is appended to
    // the destination. Example: "/c/.d.download-ab12cd/x/app.bundle" gives "/x/app.bundle", so the
    // result is "/c/d/x/app.bundle".
    const std::string inside = found.substr(folder.path().size());
    folder.swapInto(request.destination);
    return request.destination + inside;
}

std::optional<std::string> BundleDownload::findBundle(const std::string& folder) {
    std::error_code failure;
    std::vector<fs::directory_entry> entries;
    // An error while listing ends the scan quietly, keeping the entries read so far.
    for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
        entries.push_back(*it);
    }
    // Entries are sorted by name, so the result does not depend on the order in which the
    // directory yields them.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Hidden entries are skipped before the extension test, so ".x.bundle" never matches and
        // hidden folders are not entered.
        if (name.empty() || name[0] == '.') {
            continue;
        }
        if (lowercaseExtension(name) == "bundle") {
            return entry.path().string();
        }
        std::error_code ignored;
        // symlink_status does not follow links, so a link to a folder is not entered. A link whose
        // name ends in ".bundle" is still returned by the test above.
        if (entry.symlink_status(ignored).type() == fs::file_type::directory) {
            // Depth first: a match found inside a folder wins over later names at this level.
            if (auto found = findBundle(entry.path().string())) {
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace wendar
