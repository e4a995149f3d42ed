#include "kestrossh/ChannelEndpoint.h"

#include "kestrossh/ChannelRecordsThread.h"

#include <algorithm>

namespace wendar::kestrossh {

ChannelEndpoint::ChannelEndpoint(ssh_session session) {
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &ChannelEndpoint::onData;
    callbacks_.channel_eof_function = &ChannelEndpoint::onEof;
    callbacks_.channel_close_function = &ChannelEndpoint::onClose;
    callbacks_.channel_exit_status_function = &ChannelEndpoint::onExitStatus;
    callbacks_.channel_exit_signal_function = &ChannelEndpoint::onExitSignal;
    callbacks_.channel_write_wontblock_function = &ChannelEndpoint::onWindowWidened;
    ssh_callbacks_init(&callbacks_);
    ChannelRecordsThread::run([&] {
        channel_ = ssh_channel_new(session);
        if (channel_) {
            ssh_set_channel_callbacks(channel_, &callbacks_);
        }
    });
}

ChannelEndpoint::~ChannelEndpoint() {
    release();
}

void ChannelEndpoint::release() {
    if (!channel_) {
        return;
    }
    ssh_remove_channel_callbacks(channel_, &callbacks_);
    sink_ = nullptr;
    stirred_ = nullptr;
    ssh_channel_free(channel_); // sends close when still open
    channel_ = nullptr;
}

long ChannelEndpoint::read(void* into, size_t capacity, bool standardError) {
    if (!channel_) {
        return -1;
    }
    // The flag is cleared before the call: libssh may take in new packets while
    // reading, and the data callback then sets it again, which must not be lost.
    bool wasReady = dataReady_;
    dataReady_ = false;
    int n =
        ssh_channel_read_nonblocking(channel_, into, static_cast<uint32_t>(capacity), standardError ? 1 : 0);
    if (n == SSH_EOF && !standardError) {
        endOfData_ = true;
        return 0;
    }
    if (standardError || n < 0) {
        // The flag speaks for standard output; this read decides nothing about it.
        dataReady_ = dataReady_ || wasReady;
        return n == SSH_EOF ? 0 : (n < 0 ? -1 : n);
    }
    // A full read may have left more behind, and after an EOF one more read is
    // needed to learn that the stream has ended.
    if (static_cast<size_t>(n) == capacity || eofReceived_) {
        dataReady_ = true;
    }
    return n;
}

long ChannelEndpoint::write(const void* data, size_t length) {
    if (!channel_) {
        return -1;
    }
    uint32_t window = ssh_channel_window_size(channel_);
    if (length == 0) {
        return 0;
    }
    heldByWindow_ = window <= length; // nothing left of the window after this write
    if (window == 0) {
        return 0;
    }
    size_t chunk = std::min<size_t>(length, window);
    int n = ssh_channel_write(channel_, data, static_cast<uint32_t>(chunk));
    return n < 0 ? -1 : n;
}

bool ChannelEndpoint::replyPending() {
    if (!channel_) {
        return false;
    }
    // libssh sends the request once and, while its answer is pending, only
    // looks for it: the name and value then no longer matter.
    return ssh_channel_request_env(channel_, "WENDAR_REPLY", "1") == SSH_AGAIN;
}

int ChannelEndpoint::onData(ssh_session, ssh_channel, void* data, uint32_t length, int standardError,
                            void* userdata) {
    auto* self = static_cast<ChannelEndpoint*>(userdata);
    size_t taken = 0;
    if (self->sink_ && !standardError) {
        taken = std::min<size_t>(self->sink_(data, length), length);
    }
    if (taken < length) {
        self->dataReady_ = true; // the rest stays in libssh's buffer until the owner has room
    }
    self->stirred();
    return static_cast<int>(taken);
}

void ChannelEndpoint::onEof(ssh_session, ssh_channel, void* userdata) {
    auto* self = static_cast<ChannelEndpoint*>(userdata);
    self->eofReceived_ = true;
    self->dataReady_ = true; // wake the reader to drain and see the end
    self->stirred();
}

void ChannelEndpoint::onClose(ssh_session, ssh_channel, void* userdata) {
    auto* self = static_cast<ChannelEndpoint*>(userdata);
    self->remoteClosed_ = true;
    self->dataReady_ = true;
    self->stirred();
}

void ChannelEndpoint::onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
    auto* self = static_cast<ChannelEndpoint*>(userdata);
    self->exitStatus_ = status;
    self->stirred();
}

void ChannelEndpoint::onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                                   const char*, void* userdata) {
    auto* self = static_cast<ChannelEndpoint*>(userdata);
    self->exitSignal_ = signal ? signal : "";
    self->stirred();
}

// libssh calls this for every channel of the session whenever its socket
// polls writable with nothing buffered, which is after every round that sent
// anything: only a channel whose last write used up the window has news.
int ChannelEndpoint::onWindowWidened(ssh_session, ssh_channel, uint32_t window, void* userdata) {
    auto* self = static_cast<ChannelEndpoint*>(userdata);
    if (self->heldByWindow_ && window > 0) {
        self->heldByWindow_ = false;
        self->stirred();
    }
    return 0;
}

} // namespace wendar::kestrossh
