#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace wendar {

// Where the origin's answers end on one connection, so that the proxy knows
// when every request it has sent on has had its whole answer: only then may a
// refusal of a later request follow, or the connection close, and only a 101
// to a request that asked for it makes the connection a tunnel. Pure: it looks
// at bytes, the caller moves them.
//
// The bytes of heads and chunk lines are looked at; body bytes of a known
// length only counted, so that they can pass without being copied.
class ResponseStream {
public:
    static constexpr std::size_t maximumHeadSize = 64 * 1024;

    // A request has gone to the origin; its answer follows those of the
    // requests before it.
    void expect(bool headRequest, bool asksUpgrade);

    // What the next bytes of the origin's stream are:
    // - looking: bytes to look at with look();
    // - counted: countedBytes() bytes that pass without a look (passed());
    // - unframed: all the rest passes as it is (a body that ends with the
    //   connection, a tunnel after a 101, or bytes that cannot be framed).
    enum class Next { looking, counted, unframed };
    Next next() const;
    std::uint64_t countedBytes() const { return remaining_; }
    // Takes what it needs of the bytes at the front of the stream and
    // returns how many it took; those must pass before anything else. Takes
    // at least one byte of a non-empty input.
    std::size_t look(std::string_view bytes);
    void passed(std::uint64_t count);

    // Requests whose answer has not passed completely.
    std::size_t outstanding() const { return expected_.size(); }
    // The origin answered an upgrade request with 101.
    bool switched() const { return state_ == State::tunnel; }
    // Where an answer ends can no longer be told (a body that ends with the
    // connection, bytes that answer no request, a malformed answer).
    bool isLost() const { return state_ == State::lost; }

private:
    enum class State { head, body, chunkSize, chunkData, chunkDataEnd, trailer, tunnel, lost };
    struct Expected {
        bool headRequest;
        bool asksUpgrade;
    };

    void headComplete();
    void answered();
    // One line into line_; true once its LF has come.
    bool takeLine(std::string_view bytes, std::size_t& taken);

    std::deque<Expected> expected_;
    State state_ = State::head;
    std::string head_;
    std::string line_;
    std::uint64_t remaining_ = 0;
    std::size_t trailerSize_ = 0;
};

} // namespace wendar
