#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <functional>
#include <optional>
#include <string>

namespace wendar::kestrossh {

// One libssh channel and what its callbacks learned. The callbacks run inside
// libssh calls (while packets are processed) and only record facts; the owner
// acts on them when it is serviced. Data is left in libssh's channel buffer
// (the window then stays closed until the owner reads it), so a slow consumer
// holds the sender back instead of growing memory.
class ChannelEndpoint {
public:
    explicit ChannelEndpoint(ssh_session session);
    ~ChannelEndpoint();
    ChannelEndpoint(const ChannelEndpoint&) = delete;
    ChannelEndpoint& operator=(const ChannelEndpoint&) = delete;

    ssh_channel get() const { return channel_; }
    bool valid() const { return channel_ != nullptr; }

    // Reads buffered channel data; returns the byte count, 0 when none is
    // buffered, -1 on a channel error. Sets endOfData() once standard output
    // has ended and everything before the end was read.
    long read(void* into, size_t capacity, bool standardError = false);
    // Hands libssh as much as the peer's window takes; returns the count or -1.
    // libssh sends it before it returns, waiting for the socket as long as
    // that takes, so the caller gives it no more than the socket takes now
    // (a turn of WriteTurns).
    long write(const void* data, size_t length);
    uint32_t window() const { return channel_ ? ssh_channel_window_size(channel_) : 0; }
    // Sends the server a request that it answers in turn with all it sends
    // (one it refuses on a channel that is no session), or, while one is
    // pending, looks whether its answer came. True while it has not.
    bool replyPending();

    bool dataMayBeWaiting() const { return dataReady_; }
    bool eofReceived() const { return eofReceived_; }
    bool endOfData() const { return endOfData_; }
    bool remoteClosed() const { return remoteClosed_; }
    const std::optional<int>& exitStatus() const { return exitStatus_; }
    const std::optional<std::string>& exitSignal() const { return exitSignal_; }

    // Offered standard output data as libssh takes it in; returns how many
    // bytes it took (they leave libssh's buffer). The rest stays for read().
    // It runs inside libssh calls, so it must not call libssh or free the
    // channel.
    using DataSink = std::function<size_t(const void* data, size_t length)>;
    void setDataSink(DataSink sink) { sink_ = std::move(sink); }
    // Called after each callback has recorded its fact (data, an end, a wider
    // window): the owner has something to act on. Runs inside libssh calls,
    // like the sink.
    void setOnStirred(std::function<void()> stirred) { stirred_ = std::move(stirred); }

    // Detaches the callbacks and lets libssh close and free the channel.
    void release();

private:
    static int onData(ssh_session, ssh_channel, void*, uint32_t, int, void* userdata);
    static void onEof(ssh_session, ssh_channel, void* userdata);
    static void onClose(ssh_session, ssh_channel, void* userdata);
    static void onExitStatus(ssh_session, ssh_channel, int status, void* userdata);
    static void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* message,
                             const char* language, void* userdata);
    static int onWindowWidened(ssh_session, ssh_channel, uint32_t bytes, void* userdata);
    void stirred() const {
        if (stirred_) {
            stirred_();
        }
    }

    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks_struct callbacks_{};
    DataSink sink_;
    std::function<void()> stirred_;
    bool dataReady_ = false;
    bool eofReceived_ = false;
    bool endOfData_ = false;
    bool remoteClosed_ = false;
    // The last write used up the channel's window (or found none).
    bool heldByWindow_ = false;
    std::optional<int> exitStatus_;
    std::optional<std::string> exitSignal_;
};

} // namespace wendar::kestrossh
