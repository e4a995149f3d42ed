#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace wendar {

// The receiving end of the agent channel: the agent's unix socket on the server,
// carried inside the session's socket to the SSH client process.
//
// The agent first sends its protocol version as a 4-byte big-endian header, then
// UTF-8 text lines. The link reads the header, joins the lines across chunks
// (split at the line-feed byte, so a character split between two chunks is
// decoded whole), drops lines that are too long, and hands each line to the
// handler of its first word. What the session does about a header (ask the
// agent's version, rebuild it, refuse it) is the session's; the link only
// reports what it read.
//
// Main queue only.
class AgentLink {
public:
    // The protocol this version of the application speaks.
    static constexpr uint32_t supportedProtocolVersion = 2;
    // Header values above this are not a version at all (text where the header should be).
    static constexpr uint32_t largestPlausibleProtocolVersion = 1000;
    // The longest line the link keeps waiting for. The agent's longest lines carry a log
    // tail of up to 16 MiB in base64 (about 22 MiB); anything longer is dropped unread.
    static constexpr size_t maximumLineBytes = 32u << 20;

    enum class Header {
        current, // the supported protocol: lines follow
        older,   // an older protocol: lines follow, the agent wants rebuilding
        newer,   // a newer protocol: nothing more is read from this channel
        garbage, // not a version: nothing more is read from this channel
    };

    // A line without its line feed, trimmed, never empty.
    using LineHandler = std::function<void(const std::string& line)>;
    struct Handlers {
        std::function<void(const std::string& line)> log;
        // Called when the channel's header is complete; for a garbage header, again
        // with every later chunk, which is not read either.
        std::function<void(Header header, uint32_t version)> header;
        // By the line's first word ("STATE" for "STATE web RUNNING").
        std::map<std::string, LineHandler> lines;
    };

    explicit AgentLink(Handlers handlers);

    // A new channel is open: nothing left of an earlier one is joined to it, and
    // its first bytes are a fresh header.
    void open();
    // The channel ended or is given up: what is left of it is dropped, and so is
    // every byte that still arrives until the next open (a late reply of the old
    // agent is neither a header nor a line).
    void close();
    // Bytes that the agent sent on the channel.
    void receive(std::span<const uint8_t> bytes);

    bool isOpen() const { return open_; }
    // The header of the open channel was read and lines are being read.
    bool headerAccepted() const { return headerAccepted_; }
    // The agent on the last opened channel speaks a newer protocol: it must be
    // neither talked to nor rebuilt over until the next channel.
    bool speaksNewerProtocol() const { return speaksNewerProtocol_; }
    // Stopped when the open channel ends or another one opens: work meant for one
    // channel (a package sent in pieces) checks it between pieces.
    std::stop_token channelStopToken() const { return channelStop_.get_token(); }

private:
    bool readHeader(std::span<const uint8_t>& bytes);
    void dropLineIfTooLong();
    void dispatch(const std::string& rawLine);
    void endChannel();

    Handlers handlers_;
    bool open_ = false;
    // A channel was closed and no new one opened yet.
    bool closed_ = false;
    std::vector<uint8_t> headerBytes_;
    bool headerAccepted_ = false;
    bool speaksNewerProtocol_ = false;
    // The bytes of the unfinished line (kept as bytes, decoded only when whole).
    std::string unfinishedLine_;
    // A line went over the length limit: bytes are skipped up to its line feed.
    bool skippingLongLine_ = false;
    std::stop_source channelStop_;
};

} // namespace wendar
