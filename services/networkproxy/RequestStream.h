#pragma once

#include "services/networkproxy/RequestParser.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wendar {

// The requests a client sends on one connection, one after another: it finds
// each request head, so that every one is parsed and checked before it goes
// on, and follows each body to its end, so that the next head is found where
// the origin will find it. Pure: bytes in, bytes out, no input or output.
class RequestStream {
public:
    static constexpr std::size_t maximumHeadSize = 64 * 1024;

    enum class Event {
        needMore,  // every byte of the input was taken
        head,      // a complete head waits in head(): check it, then accept()
        malformed, // the stream cannot be read as requests: refuse it
        // A request that asked to switch protocols has gone by: what follows
        // is read only once the origin's answer to it is known.
        awaitingSwitch,
    };

    // Takes bytes from the front of input. Body bytes that need no check are
    // appended to output as they are; the bytes of a head wait in head().
    // Stops at a complete head, or at bytes that do not read as requests.
    Event consume(std::string_view& input, std::string& output);
    // The head that consume() stopped at, through its CR LF CR LF.
    std::string_view head() const { return head_; }
    // After the head was checked: sends its rewritten form and starts its body.
    void accept(const ParsedRequest& request, std::string& output);
    // Bytes of the next head have arrived (for its deadline).
    bool isInsideHead() const { return state_ == State::head && !head_.empty(); }
    // Every request so far has passed whole, and nothing of the next has come.
    bool isBetweenRequests() const { return state_ == State::head && head_.empty(); }
    // The origin's answer to the request that asked to switch protocols: a
    // 101 makes the rest of the stream bytes that are no requests any more;
    // any other final answer leaves it requests, each to be checked.
    void protocolSwitched() { state_ = State::tunnel; }
    void protocolNotSwitched() { state_ = State::head; }
    bool isTunnel() const { return state_ == State::tunnel; }
    std::size_t requestCount() const { return requestCount_; }

private:
    enum class State { head, headReady, body, chunkSize, chunkData, chunkDataEnd, trailer, awaitingSwitch, tunnel, failed };

    Event fail();
    // One CR LF line of chunk framing into line_; false until it is complete.
    bool takeLine(std::string_view& input, std::size_t limit, bool& tooLong);
    void endOfBody();

    State state_ = State::head;
    std::string head_;
    std::string line_;
    std::uint64_t remaining_ = 0;
    std::size_t trailerSize_ = 0;
    bool upgrade_ = false;
    std::size_t requestCount_ = 0;
};

} // namespace wendar
