#pragma once

#include "services/networkproxy/EventLoop.h"
#include "services/networkproxy/ProxyListener.h"
#include "services/networkproxy/SplicePipe.h"

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace wendar {

class KestroNetworkProxyController;
class ProxyPipeline;

// One event loop thread of the proxy with the connections it serves. Every
// worker waits on the controller's one listener and accepts from it itself,
// so that connections spread over the cores without a hand-over from thread
// to thread; a connection stays on its worker's thread for its whole life and
// needs no locks there.
class ProxyWorker {
public:
    ProxyWorker(KestroNetworkProxyController& controller, std::size_t index);
    ~ProxyWorker();
    ProxyWorker(const ProxyWorker&) = delete;
    ProxyWorker& operator=(const ProxyWorker&) = delete;

    // Stops the thread; the connections close with the worker.
    void stop();

    // From any thread: the worker accepts from listener from now on, instead
    // of any listener before; nullptr stops it accepting.
    void listenOn(std::shared_ptr<ProxyListener> listener);
    // From any thread: the worker accepts again if it stopped because the
    // proxy was full.
    void resumeAccepting();
    // From any thread: cancels every connection, then runs done on this
    // worker's thread.
    void cancelAll(std::function<void()> done);

    // For the pipelines, on this worker's thread.
    EventLoop& loop() { return *loop_; }
    SplicePipePool& pipePool() { return pipePool_; }
    // A buffer for reading from clients, shared by this worker's pipelines.
    std::vector<char>& readBuffer() { return readBuffer_; }
    void removeConnection(ProxyPipeline& pipeline);

    // Which connections may be shed when the proxy is full, in the order
    // they go: those whose client has ended its sending side, once it shows
    // that the client has gone (one that only ended sending may still wait
    // for its answer, and stays); those that have sent nothing for a moment;
    // those already refused (only waiting for the client to close); those
    // idle between requests, whose client will open a new connection when it
    // has another; those whose first head is under way and that have had
    // their minimum age (a head sent in pieces is not shed between them by a
    // stream of newcomers). One just accepted, which has had no moment to
    // send yet, is not shed (its bytes may still be on their way) until it
    // counts as silent.
    enum class Shedding { clientEnded, silent, refused, idle, headUnderWay, never };
    // On this worker's thread.
    void setShedding(ProxyPipeline& pipeline, Shedding shedding);
    // Ends the first connection that may go, of the kinds up to upTo, oldest
    // first in each kind; false when there is none.
    bool shedOne(Shedding upTo = Shedding::headUnderWay);

private:
    class ListenerWatch;

    void acceptWaitingConnections();
    // Serves the accepted connection, or keeps it unread until there is room
    // (false).
    bool admit(int clientFd);
    void watchListener();
    void unwatchListener();

    KestroNetworkProxyController& controller_;
    std::size_t index_;
    // First: it is freed last. Its thread is stopped before anything else goes.
    std::unique_ptr<EventLoop> loop_;
    std::unordered_map<ProxyPipeline*, std::shared_ptr<ProxyPipeline>> activeConnections_;
    SplicePipePool pipePool_;
    std::array<std::list<ProxyPipeline*>, std::size_t(Shedding::never)> sheddable_;
    std::unordered_map<ProxyPipeline*, std::pair<Shedding, std::list<ProxyPipeline*>::iterator>> sheddingOf_;
    std::vector<char> readBuffer_;
    // On this worker's thread.
    std::shared_ptr<ListenerWatch> listenerWatch_;
    bool watchingListener_ = false;
    // An accepted connection that waits for room, or -1.
    int waitingFd_ = -1;
    // A shed for a newcomer that waits is on its way to this loop.
    bool shedPosted_ = false;
};

} // namespace wendar
