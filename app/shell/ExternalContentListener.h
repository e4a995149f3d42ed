#pragma once

#include "app/shell/ExternalContentMessages.h"
#include "app/shell/LocalSocketListener.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Task.h"
#include "platform/ipc/FileHandle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wendar {

// What the application makes of an external-content request. Both calls come
// on the main queue.
class ExternalContentListenerDelegate {
public:
    virtual ~ExternalContentListenerDelegate() = default;

    // A first connection asked for content. The delegate must answer it, either
    // with sendInitialResponse or with failRequest; the listener owns descriptor.
    virtual void handleExternalContentRequest(const ExternalContentRequest& request, const std::string& connectionId,
                                              int descriptor) = 0;

    // The second connection named connectionId: from this call on the delegate
    // owns both descriptors (blocking, no receive timeout).
    virtual void handleExternalContentConnection(const ExternalContentRequest& request,
                                                 const std::string& connectionId, int infrastructureSocketFD,
                                                 int pluginSocketFD) = 0;

    // No second connection named connectionId in time: the listener has closed
    // its first connection, and the prepared hand-off will never complete.
    virtual void externalContentConnectionExpired(const std::string& connectionId) { (void)connectionId; }
};

// Serves "external_content.sock": one JSON request line per connection, and the
// two-connection hand-off in which a first connection names a host and a URL
// and, once the application has prepared the content, receives a connection id
// and the network proxy port, and a second connection names that id.
//
// The listening socket comes from the processes service. Its state lives on its
// own serial queue; nothing ever blocks that queue: connections are read
// without blocking, each read has a deadline and a size bound, and a first
// connection whose second connection does not come in time is closed.
// Connections of other users are refused. Bytes after a request's line feed
// stay in the socket for the content framework.
//
// start() runs on the main queue; the other calls may come from any thread.
class ExternalContentListener : public std::enable_shared_from_this<ExternalContentListener> {
public:
    using SocketSource = LocalSocketListener::SocketSource;

    static constexpr std::size_t maximumRequestLength = 64 * 1024;
    static constexpr std::chrono::milliseconds defaultReceiveTimeout{5000};
    static constexpr std::chrono::milliseconds defaultSecondConnectionTimeout{5000};

    // socketSource stands in for the processes service where a test wants it;
    // by default the listening socket is asked of the service. The time limits
    // are for a request's line and for the second connection of a hand-off.
    explicit ExternalContentListener(SocketSource socketSource = {},
                                     std::chrono::milliseconds receiveTimeout = defaultReceiveTimeout,
                                     std::chrono::milliseconds secondConnectionTimeout = defaultSecondConnectionTimeout);
    ~ExternalContentListener();

    void setDelegate(std::weak_ptr<ExternalContentListenerDelegate> delegate);

    Task<void> start();
    void stop();
    bool isListening();

    // The hand-off succeeded: tell the first connection its id and the proxy port.
    void sendInitialResponse(const std::string& connectionId, std::optional<std::uint16_t> networkProxyPort);
    // The hand-off failed: the first connection gets errorMessage and is closed.
    void failRequest(const std::string& connectionId, const std::string& errorMessage);

    // One compact JSON line, one write; a gone peer is not an error.
    static void writeResponse(const ExternalContentResponse& response, int descriptor);
    static void writePluginSocketResponse(const ExternalContentPluginSocketResponse& response, int descriptor);

    // First connections that wait for their second connection (or for the delegate).
    std::size_t pendingConnectionCount();

private:
    using PendingConnections = std::map<std::string, std::pair<ExternalContentRequest, int>>;

    // On the queue: action with the entry of connectionId, or whenMissing without one.
    void onPendingConnection(const std::string& connectionId,
                             std::function<void(ExternalContentListener&, PendingConnections::iterator)> action,
                             std::function<void()> whenMissing = {});
    void handleConnection(int descriptor);
    void handleRequestBytes(int descriptor, std::string bytes);
    void handlePluginSocketRequest(int descriptor, const std::string& connectionId);

    DispatchQueue& q() { return listener_.queue(); }

    const std::chrono::milliseconds receiveTimeout_;
    const std::chrono::milliseconds secondConnectionTimeout_;

    LocalSocketListener listener_;
    std::weak_ptr<ExternalContentListenerDelegate> delegate_;
    PendingConnections pendingPluginSocketConnections;
};

} // namespace wendar
