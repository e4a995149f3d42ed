#pragma once

#include "kestrossh/ChannelEndpoint.h"
#include "kestrossh/ChannelUser.h"
#include "kestrossh/ComplaintLog.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendar::kestrossh {

// How many commands run at once on the connection. A server limits session
// channels (OpenSSH: MaxSessions), so a refused channel is retried once
// another command has ended instead of failing the request. The commands that
// have no session channel yet wait, holding their text and input: the owner
// bounds them by waiting and waitingBytes.
struct CommandSlots {
    int running = 0;
    int finishedCount = 0;
    size_t waiting = 0;
    size_t waitingBytes = 0;
};

// One executeCommand request: an exec channel without a terminal. The stdin
// bytes (when given) are written and then EOF is always sent; standard output
// and standard error are collected separately and completely; the reply
// carries the exit status (128 + signal number for a signal death).
class RemoteCommand : public ChannelUser {
public:
    using Reply = std::function<void(KestroSSHServerMessage)>;

    // Counts as waiting in slots until its session channel is open or it ends.
    RemoteCommand(ssh_session session, uint32_t id, std::string command,
                  std::optional<std::vector<uint8_t>> stdin, std::shared_ptr<CommandSlots> slots, Reply reply,
                  ComplaintLog& log);
    ~RemoteCommand() override;

    bool service() override;
    bool isFinished() const override { return state_ == State::finished; }
    bool hasOutput() const override {
        return state_ == State::running && stdinWritten_ < stdin_.size() && channel_->window() > 0;
    }
    size_t writeTurn(size_t share) override;
    void connectionClosed(const std::string& reason) override;

    // The number of the signal with this SSH name ("TERM", "KILL", ...).
    static int signalNumber(const std::string& name);

private:
    enum class State { open, waitForSlot, exec, running, finished };

    bool collectOutput();
    void complete();
    void failWith(const std::string& message);
    void leaveSlot();
    void stopWaiting();

    ssh_session session_;
    uint32_t id_;
    std::string command_;
    std::vector<uint8_t> stdin_;
    size_t stdinWritten_ = 0;
    bool eofSent_ = false;
    std::shared_ptr<CommandSlots> slots_;
    int finishedCountAtRefusal_ = 0;
    bool holdsSlot_ = false;
    // What it counts in slots_->waitingBytes while it waits.
    size_t waitingBytes_ = 0;
    bool waits_ = true;
    Reply reply_;
    ComplaintLog& log_;
    std::unique_ptr<ChannelEndpoint> channel_;
    State state_ = State::open;
    std::vector<uint8_t> output_;
    std::vector<uint8_t> stderr_;
};

} // namespace wendar::kestrossh
