/*
 * Accepts local-socket connections on its own queue q() and runs a two-connection handshake for
 * outside content. The first connection sends an ExternalContentRequest. It is parked in
 * pendingPluginSocketConnections under a fresh random id and passed to the delegate on the main
 * queue, which answers later through sendInitialResponse or failRequest; both hop back onto q().
 * The second connection sends that id; it is matched, removed and acknowledged, and both
 * descriptors go to the delegate. pendingPluginSocketConnections is read and changed only on q().
 * After the initial reply a timer drops an entry whose second connection never arrives, and the
 * destructor closes whatever still waits.
 */
#include "app/shell/ExternalContentListener.h"

#include "app/shell/LocalSocketRequestReader.h"
#include "platform/values/UnicodeText.h"
#include "platform/values/UUID.h"
#include "shared/KestroProcessesClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace wendar {

namespace {

constexpr const char* logPrefix = "ExternalContentListener";

// A connection handed on is blocking and has no receive timeout: its new owner
// reads it at its own pace.
void prepareForHandOver(int descriptor) {
    // If reading the flags fails, the descriptor keeps its current mode.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags != -1) {
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
    // A zeroed timeval turns the receive timeout off.
    timeval none{};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE; the
// result is not checked.
void writeLine(const std::string& text, int descriptor) {
    std::string line = text + "\n";
    (void)send(descriptor, line.data(), line.size(), MSG_NOSIGNAL);
}

} // namespace

// An empty socketSource falls back to a socket created through KestroProcessesClient; each
// accepted descriptor goes to handleConnection.
ExternalContentListener::ExternalContentListener(SocketSource socketSource,
                                                 std::chrono::milliseconds receiveTimeout,
                                                 std::chrono::milliseconds secondConnectionTimeout)
    : receiveTimeout_(receiveTimeout), secondConnectionTimeout_(secondConnectionTimeout),
      listener_("dev.zorvane.externalcontent.listener", logPrefix,
                socketSource ? std::move(socketSource)
                             : SocketSource([client = KestroProcessesClient()] { return client.createExternalContentSocket(); }),
                [this](int descriptor) { handleConnection(descriptor); }) {}

ExternalContentListener::~ExternalContentListener() {
    // Stopping first means no new connection can add entries while the pending ones are closed.
    listener_.stop();
    // Connections that still wait have no one left to answer them.
    auto closePending = [this] {
        // The second element of each entry is the first connection's descriptor, still open while
        // it waits.
        for (auto& [id, entry] : pendingPluginSocketConnections) {
            close(entry.second);
        }
        pendingPluginSocketConnections.clear();
    };
    // Runs the cleanup directly when already on q(), and otherwise waits for q() to run it, so the
    // map is touched only there.
    if (q().isCurrent()) {
        closePending();
    } else {
        q().sync(closePending);
    }
}

void ExternalContentListener::setDelegate(std::weak_ptr<ExternalContentListenerDelegate> delegate) {
    // delegate_ is written on q(), where handleRequestBytes and the timers read it; the
    // by-reference capture holds because sync waits.
    q().sync([&] { delegate_ = std::move(delegate); });
}

Task<void> ExternalContentListener::start() { return listener_.start(); }

void ExternalContentListener::stop() { listener_.stop(); }

bool ExternalContentListener::isListening() { return listener_.isListening(); }

void ExternalContentListener::handleConnection(int descriptor) {
    std::weak_ptr<ExternalContentListener> weakSelf = weak_from_this();
    // The read stops at the first line feed, at maximumRequestLength bytes or after
    // receiveTimeout_, and the outcome is delivered on q().
    LocalSocketRequestReader::read(
        descriptor, q(), LocalSocketRequestReader::Framing::firstLineFeed, {maximumRequestLength, receiveTimeout_},
        [weakSelf, descriptor](LocalSocketRequestReader::Outcome outcome) {
            auto self = weakSelf.lock();
            if (!self) {
                // With the listener gone nothing else will own the descriptor, so it is closed
                // here.
                close(descriptor);
                return;
            }
            if (outcome.kind == LocalSocketRequestReader::Outcome::Kind::tooLong) {
                std::cout << logPrefix << ": Request longer than " << maximumRequestLength
                          << " bytes, closing connection" << std::endl;
                close(descriptor);
                return;
            }
            // A silent peer ends like one that closed: with what it sent.
            self->handleRequestBytes(descriptor, std::move(outcome.bytes));
        });
}

void ExternalContentListener::handleRequestBytes(int descriptor, std::string bytes) {
    // Empty means the peer closed or went silent before sending anything.
    if (bytes.empty()) {
        std::cout << logPrefix << ": Empty request, closing connection" << std::endl;
        close(descriptor);
        return;
    }
    // Done before decoding, so both kinds of connection are blocking and have no timeout when they
    // are handed on, and the replies below block too.
    prepareForHandOver(descriptor);

    // A message that names a connection id is always a second connection.
    try {
        // A request that decodes as a plugin-socket request is never tried as an ordinary request.
        auto pluginRequest = ExternalContentPluginSocketRequest::decode(bytes);
        handlePluginSocketRequest(descriptor, pluginRequest.connectionId);
        return;
    } catch (const ExternalContentDecodingError&) {
    }

    ExternalContentRequest request;
    try {
        request = ExternalContentRequest::decode(bytes);
    } catch (const ExternalContentDecodingError& error) {
        std::cout << logPrefix << ": Failed to decode request: " << escapingControlCharacters(error.what())
                  << std::endl;
        writeResponse({false, "Invalid request format", std::nullopt, std::nullopt}, descriptor);
        close(descriptor);
        return;
    }

    std::cout << logPrefix << ": Received connection for " << escapingControlCharacters(request.hostname) << " -> "
              << escapingControlCharacters(request.url) << std::endl;
    // Each request gets a new id, so two requests for the same page never share an entry.
    std::string connectionId = UUID::random().uuidString();
    // From here the map holds the first descriptor until the request is answered, handed on or
    // expired.
    pendingPluginSocketConnections[connectionId] = {request, descriptor};
    // Copies are taken on q(), since the closure below runs on the main queue.
    std::weak_ptr<ExternalContentListenerDelegate> delegate = delegate_;
    std::weak_ptr<ExternalContentListener> weakSelf = weak_from_this();
    DispatchQueue::main().async([weakSelf, delegate, request, connectionId, descriptor] {
        if (auto strongDelegate = delegate.lock()) {
            strongDelegate->handleExternalContentRequest(request, connectionId, descriptor);
        } else if (auto self = weakSelf.lock()) {
            // With no delegate the request fails; failRequest hops back to q() to reply and close.
            self->failRequest(connectionId, "Browser not ready");
        }
    });
}

void ExternalContentListener::handlePluginSocketRequest(int descriptor, const std::string& connectionId) {
    // An id that is unknown, already used or already expired gets a failure reply, and the
    // connection is closed.
    auto found = pendingPluginSocketConnections.find(connectionId);
    if (found == pendingPluginSocketConnections.end()) {
        std::cout << logPrefix << ": Unknown connectionId: " << escapingControlCharacters(connectionId) << std::endl;
        writePluginSocketResponse({false, "Unknown connection ID"}, descriptor);
        close(descriptor);
        return;
    }
    ExternalContentRequest request = found->second.first;
    int firstDescriptor = found->second.second;
    // Erased before the hand-off, so the expiry timer finds nothing and a repeated id counts as
    // unknown.
    pendingPluginSocketConnections.erase(found);
    std::cout << logPrefix << ": Plugin socket connected for connectionId: " << connectionId << std::endl;
    writePluginSocketResponse({true, std::nullopt}, descriptor);

    std::weak_ptr<ExternalContentListenerDelegate> delegate = delegate_;
    DispatchQueue::main().async([delegate, request, connectionId, firstDescriptor, descriptor] {
        if (auto strongDelegate = delegate.lock()) {
            strongDelegate->handleExternalContentConnection(request, connectionId, firstDescriptor, descriptor);
        } else {
            // With the delegate gone nobody takes the two descriptors, so both are closed.
            close(firstDescriptor);
            close(descriptor);
        }
    });
}

// Runs action on q() with the entry's iterator only while the id is still pending, and whenMissing
// otherwise; nothing runs once the listener is gone.
void ExternalContentListener::onPendingConnection(
    const std::string& connectionId, std::function<void(ExternalContentListener&, PendingConnections::iterator)> action,
    std::function<void()> whenMissing) {
    std::weak_ptr<ExternalContentListener> weakSelf = weak_from_this();
    q().async([weakSelf, connectionId, action = std::move(action), whenMissing = std::move(whenMissing)] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        auto found = self->pendingPluginSocketConnections.find(connectionId);
        if (found != self->pendingPluginSocketConnections.end()) {
            action(*self, found);
        } else if (whenMissing) {
            whenMissing();
        }
    });
}

void ExternalContentListener::sendInitialResponse(const std::string& connectionId,
                                                  std::optional<std::uint16_t> networkProxyPort) {
    onPendingConnection(
        connectionId,
        [connectionId, networkProxyPort](ExternalContentListener& self, PendingConnections::iterator found) {
            // The reply carries the port and the id; the client sends that id on its second
            // connection.
            writeResponse({true, std::nullopt, networkProxyPort, connectionId}, found->second.second);
            // The client opens its second connection right after this reply; one
            // that never comes must not hold the first connection forever.
            std::weak_ptr<ExternalContentListener> weakSelf = self.weak_from_this();
            self.q().asyncAfter(self.secondConnectionTimeout_, [weakSelf, connectionId] {
                if (auto self = weakSelf.lock()) {
                    // If the second connection already took the entry, nothing is found and
                    // nothing happens, since no whenMissing is given.
                    self->onPendingConnection(connectionId, [connectionId](ExternalContentListener& self,
                                                                           PendingConnections::iterator found) {
                        std::cout << logPrefix << ": No second connection for connectionId: " << connectionId
                                  << ", closing connection" << std::endl;
                        close(found->second.second);
                        self.pendingPluginSocketConnections.erase(found);
                        // The delegate is told so that it can drop its own record for the id.
                        DispatchQueue::main().async([delegate = self.delegate_, connectionId] {
                            if (auto strongDelegate = delegate.lock()) {
                                strongDelegate->externalContentConnectionExpired(connectionId);
                            }
                        });
                    });
                }
            });
        },
        [connectionId] {
            // Reached when the entry is already gone, e.g. after failRequest or expiry; this only
            // logs.
            std::cout << logPrefix << ": sendInitialResponse for unknown connectionId: " << connectionId
                      << std::endl;
        });
}

void ExternalContentListener::failRequest(const std::string& connectionId, const std::string& errorMessage) {
    // An id that is no longer pending is ignored, since no whenMissing is given.
    onPendingConnection(connectionId, [errorMessage](ExternalContentListener& self, PendingConnections::iterator found) {
        int descriptor = found->second.second;
        self.pendingPluginSocketConnections.erase(found);
        writeResponse({false, errorMessage, std::nullopt, std::nullopt}, descriptor);
        close(descriptor);
    });
}

void ExternalContentListener::writeResponse(const ExternalContentResponse& response, int descriptor) {
    writeLine(response.encode(), descriptor);
}

void ExternalContentListener::writePluginSocketResponse(const ExternalContentPluginSocketResponse& response,
                                                        int descriptor) {
    writeLine(response.encode(), descriptor);
}

std::size_t ExternalContentListener::pendingConnectionCount() {
    std::size_t count = 0;
    // The size is read on q(), where the map is changed.
    q().sync([&] { count = pendingPluginSocketConnections.size(); });
    return count;
}

} // namespace wendar
