#include "app/session/AgentLink.h"

#include "platform/values/UnicodeText.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"

#include <string_view>
#include <utility>

namespace wendar {

AgentLink::AgentLink(Handlers handlers) : handlers_(std::move(handlers)) {}

void AgentLink::open() {
    endChannel();
    speaksNewerProtocol_ = false;
    open_ = true;
    closed_ = false;
}

void AgentLink::close() {
    endChannel();
    open_ = false;
    closed_ = true;
}

void AgentLink::endChannel() {
    headerAccepted_ = false;
    headerBytes_.clear();
    unfinishedLine_.clear(); // keeps its capacity
    skippingLongLine_ = false;
    channelStop_.request_stop();
    channelStop_ = std::stop_source();
}

void AgentLink::receive(std::span<const uint8_t> bytes) {
    if (closed_) {
        // The SSH client may still carry the old channel: nothing of it counts.
        return;
    }
    if (speaksNewerProtocol_) {
        // An agent of a newer protocol: its bytes mean nothing to us, and reading
        // them as a new header would take them for garbage and rebuild over it.
        return;
    }
    if (!headerAccepted_ && !readHeader(bytes)) {
        return;
    }

    std::string_view incoming(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (skippingLongLine_) {
        // The rest of a line that was too long: nothing of it is kept.
        const size_t lineFeed = incoming.find('\n');
        if (lineFeed == std::string_view::npos) {
            return;
        }
        incoming.remove_prefix(lineFeed + 1);
        skippingLongLine_ = false;
    }

    // Split at the line-feed byte first and decode each whole line, so that a
    // character split across two chunks arrives intact.
    const size_t unfinished = unfinishedLine_.size();
    unfinishedLine_.append(incoming);
    // Only the new bytes can hold a line feed: a long line costs no rescans.
    const size_t found = std::string_view(unfinishedLine_).substr(unfinished).rfind('\n');
    if (found == std::string_view::npos) {
        dropLineIfTooLong();
        return;
    }
    const size_t lastLineFeed = unfinished + found;
    std::string complete = unfinishedLine_.substr(0, lastLineFeed + 1);
    unfinishedLine_.erase(0, lastLineFeed + 1);
    dropLineIfTooLong();
    size_t start = 0;
    while (start < complete.size()) {
        const size_t end = complete.find('\n', start);
        std::string line = complete.substr(start, end - start);
        start = end + 1;
        if (!isValidUtf8(line)) {
            handlers_.log("Received non-UTF8 kestroagent data");
            continue;
        }
        dispatch(line);
    }
}

// Takes the header's bytes from the front of bytes; true once the header is accepted
// and lines follow (in what is left of bytes).
bool AgentLink::readHeader(std::span<const uint8_t>& bytes) {
    size_t offset = 0;
    while (headerBytes_.size() < 4 && offset < bytes.size()) {
        headerBytes_.push_back(bytes[offset++]);
    }
    bytes = bytes.subspan(offset);
    if (headerBytes_.size() < 4) {
        return false;
    }
    const uint32_t version = (uint32_t(headerBytes_[0]) << 24) | (uint32_t(headerBytes_[1]) << 16) |
                             (uint32_t(headerBytes_[2]) << 8) | uint32_t(headerBytes_[3]);
    const std::string v = std::to_string(version);
    handlers_.log("kestroagent protocol version " + v);
    if (version > largestPlausibleProtocolVersion) {
        // The header stays unaccepted, so every later chunk of this channel ends here too.
        handlers_.log("kestroagent protocol version " + v +
                      " appears to be garbage data, triggering auto-update");
        handlers_.header(Header::garbage, version);
        return false;
    }
    if (version > supportedProtocolVersion) {
        handlers_.log("kestroagent version " + v + " is newer than supported (2)");
        speaksNewerProtocol_ = true;
        handlers_.header(Header::newer, version);
        return false;
    }
    headerAccepted_ = true;
    if (version == supportedProtocolVersion) {
        handlers_.header(Header::current, version);
    } else {
        handlers_.log("kestroagent protocol version " + v + " is older than 2, triggering auto-update");
        handlers_.header(Header::older, version);
    }
    // The handler may have closed the link.
    return headerAccepted_;
}

// A line without end (a broken or hostile server) must not grow the session without a
// bound: it is dropped, and reading goes on after its line feed, so the channel stays
// usable for the lines that follow.
void AgentLink::dropLineIfTooLong() {
    if (unfinishedLine_.size() <= maximumLineBytes) {
        return;
    }
    handlers_.log("Dropped a kestroagent line longer than " + std::to_string(maximumLineBytes) + " bytes");
    std::string().swap(unfinishedLine_);
    skippingLongLine_ = true;
}

void AgentLink::dispatch(const std::string& rawLine) {
    const std::string line = trimmingWhitespaceAndNewlines(rawLine);
    if (line.empty()) {
        return;
    }
    // A keyword is always followed by its arguments.
    const size_t space = line.find(' ');
    if (space != std::string::npos) {
        if (auto handler = handlers_.lines.find(line.substr(0, space)); handler != handlers_.lines.end()) {
            handler->second(line);
            return;
        }
    }
    handlers_.log("Unrecognized kestroagent message '" + line + "'");
}

} // namespace wendar
