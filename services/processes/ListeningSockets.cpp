#include "services/processes/ListeningSockets.h"

#include "platform/values/HomeFolder.h"
#include "services/processes/KestroProcessesError.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendar {

namespace {

void createFolder(const std::string& folder) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        int errorNumber = errno;
        throw ipc::IpcError(g_quark_to_string(G_FILE_ERROR), g_file_error_from_errno(errorNumber),
                            "Error creating directory “" + folder + "”: " + g_strerror(errorNumber));
    }
}

[[noreturn]] void fail(int descriptor, int errorNumber, const char* context) {
    ::close(descriptor);
    throw KestroProcessesError::posixFailure(errorNumber, context).toIpcError();
}

} // namespace

const std::string& ListeningSockets::socketFolder() {
    static const std::string folder = expandingTildeInPath("~/Library/dev.zorvane.Wendar");
    return folder;
}

ipc::FileHandle ListeningSockets::createListeningSocket(const std::string& fileName, bool nonBlocking) {
    return createListeningSocket(socketFolder(), fileName, nonBlocking);
}

ipc::FileHandle ListeningSockets::createListeningSocket(const std::string& folder, const std::string& fileName,
                                                        bool nonBlocking) {
    createFolder(folder);
    std::string path = folder + "/" + fileName;
    // Whatever was there goes, a socket of an earlier run included.
    ::unlink(path.c_str());

    int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        throw KestroProcessesError::posixFailure(errno, "socket").toIpcError();
    }
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path field keeps a terminating zero byte.
    if (path.size() >= sizeof address.sun_path) {
        fail(descriptor, ENAMETOOLONG, "socket path");
    }
    std::memcpy(address.sun_path, path.data(), path.size());

    // The socket file takes its mode from the socket's own (less the umask)
    // when it is bound, so it is private from its first moment. The umask is
    // the whole process's: other threads create folders and files meanwhile,
    // so it is left alone.
    ::fchmod(descriptor, 0600);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(descriptor, errno, "bind");
    }
    ::chmod(path.c_str(), 0600);

    if (nonBlocking) {
        int flags = ::fcntl(descriptor, F_GETFL);
        if (flags != -1) {
            ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
        }
    }
    if (::listen(descriptor, 128) != 0) {
        int listenError = errno;
        ::unlink(path.c_str());
        fail(descriptor, listenError, "listen");
    }
    return ipc::FileHandle::adopt(descriptor);
}

} // namespace wendar
