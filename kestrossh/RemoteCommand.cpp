#include "kestrossh/RemoteCommand.h"

#include <algorithm>
#include <map>

namespace wendar::kestrossh {

namespace {
// Larger outputs cannot travel in one reply: the application refuses longer
// frames (the reply's type, id, status and two counts take 17 bytes).
constexpr size_t maxReplyBytes = KestroSSHServerMessage::maximumFrameLength - 64;
} // namespace

RemoteCommand::RemoteCommand(ssh_session session, uint32_t id, std::string command,
                             std::optional<std::vector<uint8_t>> stdin, std::shared_ptr<CommandSlots> slots,
                             Reply reply, ComplaintLog& log)
    : session_(session), id_(id), command_(std::move(command)), slots_(std::move(slots)),
      reply_(std::move(reply)), log_(log) {
    if (stdin) {
        stdin_ = std::move(*stdin);
    }
    waitingBytes_ = command_.size() + stdin_.size();
    ++slots_->waiting;
    slots_->waitingBytes += waitingBytes_;
}

RemoteCommand::~RemoteCommand() {
    stopWaiting();
    leaveSlot();
}

int RemoteCommand::signalNumber(const std::string& name) {
    static const std::map<std::string, int> numbers = {
        {"HUP", 1},   {"INT", 2},     {"QUIT", 3},  {"ILL", 4},   {"TRAP", 5},    {"ABRT", 6},  {"BUS", 7},
        {"FPE", 8},   {"KILL", 9},    {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},   {"PIPE", 13}, {"ALRM", 14},
        {"TERM", 15}, {"STKFLT", 16}, {"CHLD", 17}, {"CONT", 18}, {"STOP", 19},   {"TSTP", 20}, {"TTIN", 21},
        {"TTOU", 22}, {"URG", 23},    {"XCPU", 24}, {"XFSZ", 25}, {"VTALRM", 26}, {"PROF", 27}, {"WINCH", 28},
        {"IO", 29},   {"PWR", 30},    {"SYS", 31},
    };
    std::string bare = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
    auto it = numbers.find(bare);
    return it == numbers.end() ? 0 : it->second;
}

bool RemoteCommand::service() {
    switch (state_) {
    case State::waitForSlot:
        if (slots_->finishedCount == finishedCountAtRefusal_ && slots_->running > 0) {
            return false;
        }
        state_ = State::open;
        [[fallthrough]];
    case State::open: {
        if (!channel_) {
            channel_ = std::make_unique<ChannelEndpoint>(session_);
            if (!channel_->valid()) {
                failWith("Cannot create a channel for the command");
                return true;
            }
        }
        int rc = ssh_channel_open_session(channel_->get());
        if (rc == SSH_AGAIN) {
            return false;
        }
        if (rc != SSH_OK) {
            if (slots_->running > 0) {
                // Probably the server's limit of sessions: wait for a running
                // command to end, then try again.
                channel_.reset();
                finishedCountAtRefusal_ = slots_->finishedCount;
                state_ = State::waitForSlot;
                return true;
            }
            failWith(std::string("Cannot open a session channel: ") + ssh_get_error(session_));
            return true;
        }
        holdsSlot_ = true;
        ++slots_->running;
        stopWaiting();
        state_ = State::exec;
        [[fallthrough]];
    }
    case State::exec: {
        int rc = ssh_channel_request_exec(channel_->get(), command_.c_str());
        if (rc == SSH_AGAIN) {
            return false; // the server's answer wakes the loop
        }
        if (rc != SSH_OK) {
            failWith(std::string("The server refused to run the command: ") + ssh_get_error(session_));
            return true;
        }
        state_ = State::running;
        [[fallthrough]];
    }
    case State::running: {
        if (!collectOutput()) {
            return true;
        }
        if (channel_->remoteClosed()) {
            // The close can arrive while the read above was taking in packets, behind
            // output that the read had already passed: one more read takes that in.
            // Input the command never read does not matter any more.
            if (!collectOutput()) {
                return true;
            }
            complete();
            return true;
        }
        // The input goes in turns (writeTurn); the end follows it.
        if (stdinWritten_ == stdin_.size() && !eofSent_) {
            ssh_channel_send_eof(channel_->get());
            eofSent_ = true;
            std::vector<uint8_t>().swap(stdin_);
            stdinWritten_ = 0;
            return true;
        }
        return false;
    }
    case State::finished:
        break;
    }
    return false;
}

size_t RemoteCommand::writeTurn(size_t share) {
    if (state_ != State::running || stdinWritten_ >= stdin_.size()) {
        return 0;
    }
    long n = channel_->write(stdin_.data() + stdinWritten_, std::min(share, stdin_.size() - stdinWritten_));
    if (n < 0) {
        if (channel_->remoteClosed()) {
            // Input the command never read does not matter any more.
            stdinWritten_ = stdin_.size();
            return 0;
        }
        failWith(std::string("Writing the command's input failed: ") + ssh_get_error(session_));
        return 0;
    }
    stdinWritten_ += static_cast<size_t>(n);
    return static_cast<size_t>(n);
}

bool RemoteCommand::collectOutput() {
    if (!channel_->dataMayBeWaiting() && !channel_->remoteClosed()) {
        return true;
    }
    uint8_t buffer[64 * 1024];
    for (bool standardError : {false, true}) {
        auto& into = standardError ? stderr_ : output_;
        while (true) {
            long n = channel_->read(buffer, sizeof buffer, standardError);
            if (n < 0) {
                if (channel_->remoteClosed()) {
                    break; // nothing more will come; what we have is all
                }
                failWith(std::string("Reading the command's output failed: ") + ssh_get_error(session_));
                return false;
            }
            if (n == 0) {
                break;
            }
            into.insert(into.end(), buffer, buffer + n);
        }
    }
    if (output_.size() + stderr_.size() > maxReplyBytes) {
        failWith("The command's output is too large to return");
        return false;
    }
    return true;
}

void RemoteCommand::complete() {
    int status;
    if (channel_->exitStatus()) {
        status = *channel_->exitStatus();
    } else if (channel_->exitSignal()) {
        status = 128 + signalNumber(*channel_->exitSignal());
    } else {
        failWith("The command ended without an exit status");
        return;
    }
    state_ = State::finished;
    channel_->release();
    stopWaiting();
    leaveSlot();
    reply_(
        KestroSSHServerMessage::ExecuteCommandSuccess{id_, status, std::move(output_), std::move(stderr_)});
}

void RemoteCommand::failWith(const std::string& message) {
    if (state_ == State::finished) {
        return;
    }
    state_ = State::finished;
    if (channel_) {
        channel_->release();
    }
    stopWaiting();
    leaveSlot();
    // One for each waiting command when the connection goes: through the bound.
    log_.log("command failed", "command request " + std::to_string(id_) + " failed: " + message);
    reply_(KestroSSHServerMessage::ExecuteCommandFailure{id_, message});
}

void RemoteCommand::connectionClosed(const std::string& reason) {
    failWith(reason);
}

void RemoteCommand::stopWaiting() {
    if (waits_) {
        waits_ = false;
        --slots_->waiting;
        slots_->waitingBytes -= waitingBytes_;
    }
}

void RemoteCommand::leaveSlot() {
    if (holdsSlot_) {
        holdsSlot_ = false;
        --slots_->running;
        ++slots_->finishedCount;
    }
}

} // namespace wendar::kestrossh
