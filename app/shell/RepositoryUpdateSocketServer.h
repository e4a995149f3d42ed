#pragma once

#include "app/shell/LocalSocketListener.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wendar {

// What a local program sends when it changed a backend repository folder.
struct RepositoryUpdateNotification {
    std::string repositoryPath;

    // Throws std::runtime_error with the reason when json is not such an object.
    static RepositoryUpdateNotification decode(std::string_view json);
};

// Serves "repository_updates.sock": each connection carries one JSON
// notification, everything the client sends until it ends the stream; nothing
// is answered. The handler runs on the server's own queue, one notification at
// a time, in the order the connections were accepted.
//
// Connections are read without blocking the queue, each within a deadline and
// a size bound; connections of other users are refused.
class RepositoryUpdateSocketServer : public std::enable_shared_from_this<RepositoryUpdateSocketServer> {
public:
    using SocketSource = LocalSocketListener::SocketSource;
    using Handler = std::function<void(const RepositoryUpdateNotification&)>;

    static constexpr std::size_t maximumNotificationLength = 64 * 1024;
    static constexpr std::chrono::milliseconds defaultReceiveTimeout{5000};

    // socketSource stands in for the processes service where a test wants it.
    // receiveTimeout bounds the time a notification may take to arrive whole.
    explicit RepositoryUpdateSocketServer(SocketSource socketSource = {},
                                          std::chrono::milliseconds receiveTimeout = defaultReceiveTimeout);
    ~RepositoryUpdateSocketServer();

    void setHandler(Handler handler);
    Task<void> start();
    void stop();
    bool isListening();

private:
    void handleConnection(int descriptor);
    void handleNotificationBytes(const std::string& bytes);

    const std::chrono::milliseconds receiveTimeout_;
    LocalSocketListener listener_;
    Handler handler_;
};

} // namespace wendar
