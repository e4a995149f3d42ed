#pragma once

#include "services/networkproxy/EventLoop.h"
#include "services/networkproxy/HostResolver.h"
#include "services/networkproxy/SplicePipe.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wendar {

class KestroNetworkProxyController;

// One accepted client connection. It reads the first request head, checks
// its token and origin with the controller, and then relays both directions
// between the client and one connection to that origin until both are done;
// later requests on the connection pass unchecked and unchanged.
//
// Lives on the controller's event loop thread; the controller's table holds
// it until it ends. Memory stays bounded: a head is read up to
// maximumHeadSize, and relayed bytes wait in a pipe of fixed size, so a side
// that does not take bytes stops the reading from the other side.
class ProxyPipeline : public std::enable_shared_from_this<ProxyPipeline> {
public:
    static constexpr std::size_t maximumHeadSize = 64 * 1024;

    // Adopts clientFd, a non-blocking connected TCP socket.
    ProxyPipeline(int clientFd, KestroNetworkProxyController& controller);
    ~ProxyPipeline();
    ProxyPipeline(const ProxyPipeline&) = delete;
    ProxyPipeline& operator=(const ProxyPipeline&) = delete;

    void start();
    // Closes both connections at once and leaves the controller's table;
    // later calls do nothing.
    void cancel();

private:
    enum class Side { client, server };
    struct Endpoint : EventLoop::Watcher {
        Endpoint(ProxyPipeline& pipeline, Side side) : pipeline(pipeline), side(side) {}
        void handleEvents(std::uint32_t events) override;
        ProxyPipeline& pipeline;
        Side side;
        int fd = -1;
        std::uint32_t interest = 0;
        bool watched = false;
    };
    // The bytes of one direction on their way through a pipe.
    struct Direction {
        SplicePipe pipe;
        std::size_t inPipe = 0;
        bool sourceEnded = false; // end of stream read from the source
        bool sinkShut = false;    // that end passed on to the sink
    };
    enum class Phase { readingHead, resolving, connecting, sendingHead, relaying, refusing, closed };

    void handleEvents(Side side, std::uint32_t events);
    void readHead();
    void handleRequestHead(std::string_view head, std::string_view rest);
    void connectUpstream(const std::string& host, std::uint16_t port);
    void connectToNextAddress(int lastError);
    void finishConnecting();
    void sendPendingHead();
    // Moves bytes from one side to the other until the source has no more,
    // the sink takes no more, or a round limit is reached.
    void pump(Direction& direction, Endpoint& source, Endpoint& sink);
    void discardRefusedRequest();

    void refuse(std::string_view status, std::string_view body);
    void originFailed(int error);
    void originFailed(const std::string& description);
    void updateInterest();
    void setInterest(Endpoint& endpoint, std::uint32_t events);
    bool isAlive() const { return phase_ != Phase::closed; }

    KestroNetworkProxyController& controller_;
    Endpoint client_;
    Endpoint server_;
    Phase phase_ = Phase::readingHead;
    std::string headBuffer_;
    // The rewritten head and the bytes that followed it, until the origin
    // has taken them.
    std::string pendingToServer_;
    std::size_t pendingOffset_ = 0;
    Direction up_;   // client to origin
    Direction down_; // origin to client
    std::uint64_t bytesFromOrigin_ = 0;
    std::size_t discarded_ = 0;
    std::vector<HostResolver::Address> addresses_;
    std::size_t nextAddress_ = 0;
};

} // namespace wendar
