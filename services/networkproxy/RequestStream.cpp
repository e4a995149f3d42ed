/*
 * Splits a client's byte stream into request heads and bodies with a state machine. consume()
 * gathers a head into head_ and stops there; the caller parses and checks it, then calls accept(),
 * which emits the rewritten head and picks the body state from its framing. Body bytes are copied
 * through while remaining_ counts them down, and chunked framing is read line by line in line_,
 * with each line held to CR LF and to size limits. After a body the stream looks for the next
 * head, or waits in awaitingSwitch until the caller reports the origin's answer. Any framing error
 * sets a failed state that every later call reports.
 */
#include "services/networkproxy/RequestStream.h"

#include "platform/values/UnicodeText.h"

#include <algorithm>
#include <charconv>

namespace wendar {

namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";
// Limit on one chunk-size or chunk-end line, CR LF included; a longer line fails the stream.
constexpr std::size_t maximumChunkLine = 4096;

// Moves what input holds of the remaining bytes to output; true when none remain.
bool moveCounted(std::string_view& input, std::string& output, std::uint64_t& remaining) {
    // remaining may exceed what size_t holds, so the minimum is taken in 64 bits before narrowing;
    // remaining 10 with 4 bytes of input moves 4 and leaves 6.
    size_t take = std::size_t(std::min<std::uint64_t>(remaining, input.size()));
    output.append(input.substr(0, take));
    input.remove_prefix(take);
    remaining -= take;
    return remaining == 0;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "size[;extensions]" without its CR LF; the extensions hold no control
// characters but tabs.
std::optional<std::uint64_t> chunkSize(std::string_view line) {
    size_t digits = 0;
    while (digits < line.size() && isHexDigit(line[digits])) {
        ++digits;
    }
    // At most 15 hex digits keep the value below 2^60, so the from_chars below cannot overflow and
    // its result is not checked.
    if (digits == 0 || digits > 15) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(digits);
    // Spaces or tabs may follow the size, and anything else must open an extension with ';': "1a
    // ;x" passes, while "1ag" fails at the "g".
    if (!rest.empty() && rest.find_first_not_of(" \t") != std::string_view::npos) {
        std::string_view extensions = rest.substr(rest.find_first_not_of(" \t"));
        if (extensions[0] != ';') {
            return std::nullopt;
        }
    }
    if (std::any_of(rest.begin(), rest.end(), [](char c) { return (c < 0x20 && c != '\t') || c == 0x7f; })) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    std::from_chars(line.data(), line.data() + digits, size, 16);
    return size;
}

} // namespace

RequestStream::Event RequestStream::fail() {
    state_ = State::failed;
    return Event::malformed;
}

bool RequestStream::takeLine(std::string_view& input, std::size_t limit, bool& tooLong) {
    size_t end = input.find('\n');
    size_t take = end == std::string_view::npos ? input.size() : end + 1;
    line_.append(input.substr(0, take));
    input.remove_prefix(take);
    tooLong = line_.size() > limit;
    return end != std::string_view::npos;
}

void RequestStream::endOfBody() { state_ = upgrade_ ? State::awaitingSwitch : State::head; }

RequestStream::Event RequestStream::consume(std::string_view& input, std::string& output) {
    while (true) {
        switch (state_) {
        case State::failed:
            return Event::malformed;
        case State::headReady:
            return Event::head;
        case State::awaitingSwitch:
            return Event::awaitingSwitch;
        case State::tunnel:
            output.append(input);
            input = {};
            return Event::needMore;
        case State::head: {
            if (input.empty()) {
                return Event::needMore;
            }
            // Starts 3 bytes back so that a terminator split across two calls, such as CR LF CR
            // and then LF, is still found.
            size_t searchFrom = head_.size() >= 3 ? head_.size() - 3 : 0;
            // head_ never grows past maximumHeadSize, so room cannot underflow.
            size_t room = maximumHeadSize - head_.size();
            size_t needed = head_.size() + std::min(input.size(), room);
            if (needed > head_.capacity()) {
                // Grows by doubling, but never past the largest head.
                head_.reserve(std::min(maximumHeadSize, std::max(needed, 2 * head_.capacity())));
            }
            head_.append(input.substr(0, std::min(input.size(), room)));
            size_t end = head_.find(headTerminator, searchFrom);
            if (end == std::string::npos) {
                input.remove_prefix(std::min(input.size(), room));
                // A full buffer with no terminator can never become a complete head.
                if (head_.size() >= maximumHeadSize) {
                    return fail();
                }
                return Event::needMore;
            }
            size_t length = end + headTerminator.size();
            // What lies beyond the head goes back to the input.
            size_t taken = std::min(input.size(), room) - (head_.size() - length);
            head_.resize(length);
            input.remove_prefix(taken);
            // headReady keeps returning head until accept() is called, so no bytes after a head
            // are read before that head is checked.
            state_ = State::headReady;
            return Event::head;
        }
        case State::body: {
            if (input.empty()) {
                return Event::needMore;
            }
            // At zero, the next pass of the loop reads the following head or waits for the switch
            // answer.
            if (moveCounted(input, output, remaining_)) {
                endOfBody();
            }
            break;
        }
        case State::chunkSize:
        case State::chunkDataEnd:
        case State::trailer: {
            if (input.empty()) {
                return Event::needMore;
            }
            bool tooLong = false;
            // Trailer lines get the head limit; framing lines get the shorter chunk-line limit.
            bool complete = takeLine(input, state_ == State::trailer ? maximumHeadSize : maximumChunkLine, tooLong);
            // trailerSize_ counts the trailer fields already passed, so the whole trailer section
            // is also held to maximumHeadSize.
            if (tooLong || (state_ == State::trailer && trailerSize_ + line_.size() > maximumHeadSize)) {
                return fail();
            }
            if (!complete) {
                return Event::needMore;
            }
            if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
                return fail(); // a lone LF
            }
            std::string_view text(line_.data(), line_.size() - 2);
            if (state_ == State::chunkDataEnd) {
                // The CR LF after chunk data must stand alone; any other bytes there fail the
                // stream.
                if (!text.empty()) {
                    return fail();
                }
                state_ = State::chunkSize;
            } else if (state_ == State::chunkSize) {
                std::optional<std::uint64_t> size = chunkSize(text);
                if (!size) {
                    return fail();
                }
                remaining_ = *size;
                // A zero size is the last chunk; its trailer follows, counted from zero.
                state_ = *size == 0 ? State::trailer : State::chunkData;
                trailerSize_ = 0;
            } else if (text.empty()) {
                // The empty line that ends the trailer is passed on before the state leaves the
                // body.
                output.append(line_);
                line_.clear();
                endOfBody();
                break;
            } else {
                // A trailer field: one plain line, never the token.
                size_t colon = text.find(':');
                // The name must be a token and must not be the proxy token header in any letter
                // case, and the value may hold no control characters but tabs.
                if (colon == std::string_view::npos || !RequestParser::isToken(text.substr(0, colon)) ||
                    asciiLowercased(text.substr(0, colon)) == RequestParser::tokenHeaderName ||
                    text.find('\r') != std::string_view::npos ||
                    std::any_of(text.begin(), text.end(), [](char c) { return (c < 0x20 && c != '\t') || c == 0x7f; })) {
                    return fail();
                }
                trailerSize_ += line_.size();
            }
            output.append(line_);
            line_.clear();
            break;
        }
        case State::chunkData: {
            if (input.empty()) {
                return Event::needMore;
            }
            if (moveCounted(input, output, remaining_)) {
                state_ = State::chunkDataEnd;
            }
            break;
        }
        }
    }
}

// Only meaningful after consume() returned head; output gets the rewritten form in place of the
// head's own bytes.
void RequestStream::accept(const ParsedRequest& request, std::string& output) {
    output.append(request.rewrittenHeader);
    // Replaced rather than cleared, so a large head's buffer is not kept between requests; an
    // empty head_ is what isBetweenRequests() checks.
    head_ = std::string();
    ++requestCount_;
    upgrade_ = request.upgrade;
    switch (request.bodyFraming) {
    case RequestBodyFraming::none:
        // No body, so this goes straight back to looking for a head, or to awaitingSwitch for an
        // upgrade.
        endOfBody();
        break;
    case RequestBodyFraming::length:
        remaining_ = request.bodyLength;
        state_ = State::body;
        break;
    case RequestBodyFraming::chunked:
        state_ = State::chunkSize;
        break;
    }
}

} // namespace wendar
