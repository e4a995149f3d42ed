#pragma once

#include "kestrossh/ByteBuffer.h"
#include "kestrossh/ChannelEndpoint.h"
#include "kestrossh/ChannelUser.h"
#include "kestrossh/ComplaintLog.h"
#include "kestrossh/EventLoop.h"
#include "kestrossh/ForwardPlaces.h"

#include <chrono>
#include <memory>
#include <string>

namespace wendar::kestrossh {

// One accepted local TCP connection of a port forward, relayed through its own
// direct-tcpip channel. Each direction has a bounded buffer: a full buffer
// stops reading its source (the local socket, or libssh's channel buffer,
// which keeps the SSH window closed), so a slow reader never grows memory.
// End of stream is passed on as a half-close in both directions; the
// connection ends when both directions have ended or either side broke. A
// local client that has ended its sending side may have closed altogether,
// which nothing on the wire tells apart: when the server then stays silent
// for silenceAfterLocalEnd() once it has had all the client sent, the
// connection ends too. A client that goes (or stays silent so) while the
// channel still opens gives up its descriptor and place at once; the
// channel, which the server may still open, is closed once it answers. So does one that closed its socket without a word, and
// one that did so before its channel was asked for gets none.
class ForwardedConnection : public ChannelUser {
public:
    // Holds its place until it ends.
    ForwardedConnection(EventLoop& loop, ssh_session session, int fd, std::string host, int port,
                        std::string originHost, int originPort, std::unique_ptr<ForwardPlaces::Place> place,
                        ComplaintLog& log);
    ~ForwardedConnection() override;

    bool service() override;
    bool isFinished() const override { return state_ == State::finished; }
    bool hasWaitingWork() const override {
        return state_ == State::relaying && channel_.dataMayBeWaiting() && !toLocal_.full();
    }
    bool waitsForTheServer() const override { return state_ == State::opening && openSent_; }
    bool outputAwaitsWindow() const override {
        return state_ == State::relaying && !toRemote_.empty() && channel_.window() == 0;
    }
    bool servicedWhenWoken() const override { return true; }
    bool hasOutput() const override {
        return state_ == State::relaying && !toRemote_.empty() && channel_.window() > 0;
    }
    size_t writeTurn(size_t share) override;
    void connectionClosed(const std::string& reason) override;

private:
    enum class State { opening, relaying, finished };

    void handleLocalEvents(short revents);
    void readLocal();
    void writeLocal();
    bool relay();
    void serverSpoke();
    size_t passOnDirectly(const void* data, size_t length);
    void updateInterest();
    void finish();
    void localSendingEnded();
    bool clientLeftSilently();
    void awaitServerWord();
    // Closes the local connection and gives up its descriptor's place.
    void closeLocal();
    // KESTROSSH_FORWARD_SILENCE_MS, else 30 seconds.
    static std::chrono::milliseconds silenceAfterLocalEnd();

    static constexpr size_t bufferSize = 512 * 1024;

    EventLoop& loop_;
    int fd_;
    EventLoop::WatchId watchId_ = 0;
    EventLoop::TimerId silenceTimer_ = 0;
    EventLoop::TimerId askAgainTimer_ = 0;
    ChannelEndpoint channel_;
    std::string host_;
    int port_;
    std::string originHost_;
    int originPort_;
    std::unique_ptr<ForwardPlaces::Place> place_;
    ComplaintLog& log_;
    State state_ = State::opening;
    ByteBuffer toRemote_{bufferSize};
    ByteBuffer toLocal_{bufferSize};
    bool localReadEnded_ = false;
    bool localBroken_ = false;
    bool localHungUp_ = false;
    bool eofSent_ = false;
    bool localWriteShut_ = false;
    // The channel's open went to the server.
    bool openSent_ = false;
    bool clientSpoke_ = false;
    bool clientAsked_ = false;
};

} // namespace wendar::kestrossh
