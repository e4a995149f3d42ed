/*
 * Receives repository-change notifications over a local socket and hands them to a handler. The
 * constructor wires a LocalSocketListener whose socket comes from the given source or, by default,
 * from the processes client. Each accepted connection is read on the listener's queue until end of
 * stream, within a size bound and a deadline. The outcome closes the descriptor and then either
 * logs a reason or decodes the bytes and calls the handler. The server must be owned by a
 * shared_ptr: otherwise weak_from_this() is empty, the connection callback never locks, and every
 * notification is dropped.
 */
#include "app/shell/RepositoryUpdateSocketServer.h"

#include "app/shell/LocalSocketRequestReader.h"
#include "shared/KestroProcessesClient.h"
#include "platform/values/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace wendar {

namespace {
constexpr const char* logPrefix = "RepositoryUpdateSocketServer";
}

RepositoryUpdateNotification RepositoryUpdateNotification::decode(std::string_view text) {
    // Parsing without exceptions yields a discarded value on bad input, which becomes the first
    // error. Keys other than repositoryPath are ignored, and {"repositoryPath": 5} fails with the
    // string error.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        throw std::runtime_error("The data is not valid JSON.");
    }
    if (!json.is_object()) {
        throw std::runtime_error("Expected a JSON object.");
    }
    auto found = json.find("repositoryPath");
    if (found == json.end()) {
        throw std::runtime_error("No value associated with key \"repositoryPath\".");
    }
    if (!found->is_string()) {
        throw std::runtime_error("Expected a string for key \"repositoryPath\".");
    }
    return {found->get<std::string>()};
}

// An empty socketSource is replaced by one that asks the processes client for the socket.
RepositoryUpdateSocketServer::RepositoryUpdateSocketServer(SocketSource socketSource,
                                                           std::chrono::milliseconds receiveTimeout)
    : receiveTimeout_(receiveTimeout), listener_("dev.zorvane.repositoryupdates.server", logPrefix,
                socketSource ? std::move(socketSource)
                             : SocketSource([client = KestroProcessesClient()] { return client.createRepositoryUpdateSocket(); }),
                [this](int descriptor) { handleConnection(descriptor); }) {}

RepositoryUpdateSocketServer::~RepositoryUpdateSocketServer() { listener_.stop(); }

void RepositoryUpdateSocketServer::setHandler(Handler handler) {
    // handler_ is assigned on the listener's queue, where notifications read it. sync waits until
    // it is stored.
    listener_.queue().sync([&] { handler_ = std::move(handler); });
}

Task<void> RepositoryUpdateSocketServer::start() { return listener_.start(); }

void RepositoryUpdateSocketServer::stop() { listener_.stop(); }

bool RepositoryUpdateSocketServer::isListening() { return listener_.isListening(); }

void RepositoryUpdateSocketServer::handleConnection(int descriptor) {
    std::weak_ptr<RepositoryUpdateSocketServer> weakSelf = weak_from_this();
    LocalSocketRequestReader::read(
        descriptor, listener_.queue(), LocalSocketRequestReader::Framing::endOfStream,
        {maximumNotificationLength, receiveTimeout_}, [weakSelf, descriptor](LocalSocketRequestReader::Outcome outcome) {
            // The descriptor is closed first, whatever the outcome and even when the server is
            // gone.
            close(descriptor);
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            using Kind = LocalSocketRequestReader::Outcome::Kind;
            if (outcome.kind == Kind::tooLong) {
                std::cout << logPrefix << ": Notification longer than " << maximumNotificationLength
                          << " bytes, connection closed" << std::endl;
            } else if (outcome.kind == Kind::timedOut) {
                // The notification ends only with the stream: a half-sent one is no notification.
                std::cout << logPrefix << ": No complete notification within "
                          << self->receiveTimeout_.count() / 1000 << " seconds, connection closed" << std::endl;
            } else if (!outcome.bytes.empty()) {
                // A stream that ends with no bytes at all is ignored without logging.
                self->handleNotificationBytes(outcome.bytes);
            }
        });
}

void RepositoryUpdateSocketServer::handleNotificationBytes(const std::string& bytes) {
    RepositoryUpdateNotification notification;
    try {
        notification = RepositoryUpdateNotification::decode(bytes);
    } catch (const std::runtime_error& error) {
        // The reason is logged with control characters escaped, and the notification is dropped.
        std::cout << logPrefix << ": Failed to decode notification: " << escapingControlCharacters(error.what())
                  << std::endl;
        return;
    }
    // Without a handler, a decoded notification is discarded.
    if (handler_) {
        handler_(notification);
    }
}

} // namespace wendar
