#pragma once

#include "platform/ipc/FileHandle.h"

#include <string>

namespace wendar {

// CreateRepositoryUpdateSocket and CreateExternalContentSocket: a unix stream
// socket bound to "<socket folder>/<fileName>" and listening, handed to the
// caller. The folder, "~/Library/dev.zorvane.Wendar", is created with mode
// 0700 when missing; the socket file is bound with mode 0600 (the socket's own
// mode, set before bind) and set to 0600 again after it, so no other user ever
// reaches it. The process's umask is left alone.
class ListeningSockets {
public:
    static constexpr const char* repositoryUpdateSocketName = "repository_updates.sock";
    static constexpr const char* externalContentSocketName = "external_content.sock";

    // Throws ipc::IpcError: the folder's creation error, or a posixFailure of
    // "socket", "socket path" (ENAMETOOLONG), "bind" or "listen".
    static ipc::FileHandle createListeningSocket(const std::string& fileName, bool nonBlocking);

    // Creates the socket in folder (created when missing); the rest as above.
    static ipc::FileHandle createListeningSocket(const std::string& folder, const std::string& fileName,
                                                 bool nonBlocking);

    // "~/Library/dev.zorvane.Wendar", expanded once for the process's life.
    static const std::string& socketFolder();
};

} // namespace wendar
