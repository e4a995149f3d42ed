/*
 * Follows an origin's answers on one connection to find where each one ends, without holding body
 * bytes. expect() queues one entry per request sent, and each answer head is matched to the front
 * entry. look() gathers a head or a chunk framing line and returns how many bytes it took; in
 * counted states it takes everything, and passed() reports the body bytes sent so that remaining_
 * reaches zero. next() tells the caller whether bytes are being looked at, counted, or passed
 * unframed. An answer whose end cannot be found sets the lost state, after which all bytes are
 * unframed, as they are in a tunnel after an agreed 101.
 */
#include "services/networkproxy/ResponseStream.h"

#include "platform/values/UnicodeText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace wendar {

namespace {

constexpr std::string_view headTerminator = "\r\n\r\n";
constexpr std::size_t maximumChunkLine = 4096;

std::string_view trimmed(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // " a b\t" yields "a b"; text of only spaces and tabs yields an empty view.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Rejects empty text, a sign, trailing characters, and values past the uint64 range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// How the body of an answer is delimited, read from its head.
struct Framing {
    int status = 0;
    bool chunked = false;
    // Set when the last Transfer-Encoding coding is not chunked; such a body runs to the end of
    // the connection.
    bool otherCoding = false;
    std::optional<std::uint64_t> length;
    // Set when any Content-Length piece, in any header, does not read as a number or differs from
    // an earlier one.
    bool conflicting = false;
};

std::optional<Framing> framingOf(std::string_view head) {
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // The shortest accepted status line is "HTTP/1.1 200", 12 characters; the code is the three
    // characters after the first space.
    if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine.find(' ') == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view code = statusLine.substr(statusLine.find(' ') + 1, 3);
    std::optional<std::uint64_t> status = decimal(code);
    if (!status || code.size() != 3 || *status < 100) {
        return std::nullopt;
    }
    Framing framing;
    framing.status = int(*status);
    // Walks the header lines through the empty line before the terminator; lines without a colon
    // are skipped, and a later Transfer-Encoding header overrides an earlier one.
    for (size_t position = lineEnd + 2; position < head.size();) {
        size_t end = head.find("\r\n", position);
        std::string_view line = head.substr(position, end - position);
        position = end + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string name = asciiLowercased(trimmed(line.substr(0, colon)));
        std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "transfer-encoding") {
            // The last coding decides; anything but chunked ends with the connection.
            std::string last = asciiLowercased(trimmed(value.substr(value.rfind(',') == std::string_view::npos
                                                                         ? 0
                                                                         : value.rfind(',') + 1)));
            framing.chunked = last == "chunked";
            framing.otherCoding = !framing.chunked;
        } else if (name == "content-length") {
            // "5, 5" is one length; two different ones are none.
            for (size_t start = 0; start <= value.size();) {
                size_t comma = std::min(value.find(',', start), value.size());
                std::optional<std::uint64_t> length = decimal(trimmed(value.substr(start, comma - start)));
                if (!length || (framing.length && *framing.length != *length)) {
                    framing.conflicting = true;
                } else {
                    framing.length = length;
                }
                start = comma + 1;
            }
        }
    }
    return framing;
}

} // namespace

// One entry per request, in the order sent; answers are matched against the front entry.
void ResponseStream::expect(bool headRequest, bool asksUpgrade) { expected_.push_back({headRequest, asksUpgrade}); }

ResponseStream::Next ResponseStream::next() const {
    switch (state_) {
    case State::body:
    case State::chunkData:
        return Next::counted;
    case State::tunnel:
    case State::lost:
        return Next::unframed;
    default:
        return Next::looking;
    }
}

// Appends bytes up to and including the first LF to line_; taken is how many of the bytes that
// was.
bool ResponseStream::takeLine(std::string_view bytes, std::size_t& taken) {
    size_t end = bytes.find('\n');
    taken = end == std::string_view::npos ? bytes.size() : end + 1;
    line_.append(bytes.substr(0, taken));
    return end != std::string_view::npos;
}

std::size_t ResponseStream::look(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    if (state_ == State::head) {
        size_t before = head_.size();
        size_t searchFrom = before >= 3 ? before - 3 : 0;
        // head_ is held to maximumHeadSize; what does not fit is left in bytes.
        size_t take = std::min(bytes.size(), maximumHeadSize - before);
        head_.append(bytes.substr(0, take));
        size_t end = head_.find(headTerminator, searchFrom);
        if (end == std::string::npos) {
            // A full buffer without a terminator means the answer can no longer be followed.
            if (head_.size() >= maximumHeadSize) {
                state_ = State::lost;
            }
            return std::max<size_t>(take, 1);
        }
        head_.resize(end + headTerminator.size());
        // With 10 bytes before and the terminator ending at 25, 15 bytes of this call belong to
        // the head, and the rest wait for the next call.
        size_t taken = head_.size() - before;
        headComplete();
        return taken;
    }
    if (state_ != State::chunkSize && state_ != State::chunkDataEnd && state_ != State::trailer) {
        return bytes.size(); // nothing to look for
    }
    size_t taken = 0;
    bool complete = takeLine(bytes, taken);
    // Checked before completeness, so a line with no end is cut off at its limit.
    if (line_.size() > (state_ == State::trailer ? maximumHeadSize : maximumChunkLine)) {
        state_ = State::lost;
        return taken;
    }
    if (!complete) {
        return taken;
    }
    std::string_view text(line_);
    // A bare LF is accepted as a line end here, as well as CR LF.
    text.remove_suffix(text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1);
    if (state_ == State::chunkSize) {
        size_t digits = 0;
        while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits]))) {
            ++digits;
        }
        std::uint64_t size = 0;
        // Extensions after the digits are not examined; 15 digits keep the size below 2^60, so
        // from_chars cannot overflow.
        if (digits == 0 || digits > 15) {
            state_ = State::lost;
        } else {
            std::from_chars(text.data(), text.data() + digits, size, 16);
            remaining_ = size;
            trailerSize_ = 0;
            state_ = size == 0 ? State::trailer : State::chunkData;
        }
    } else if (state_ == State::chunkDataEnd) {
        state_ = text.empty() ? State::chunkSize : State::lost;
    } else if (text.empty()) {
        answered();
    } else if ((trailerSize_ += line_.size()) > maximumHeadSize) {
        state_ = State::lost;
    }
    line_.clear();
    return taken;
}

void ResponseStream::passed(std::uint64_t count) {
    // Clamped, so a count larger than what remains leaves zero rather than wrapping.
    remaining_ -= std::min(count, remaining_);
    if (remaining_ != 0) {
        return;
    }
    if (state_ == State::body) {
        answered();
    } else if (state_ == State::chunkData) {
        state_ = State::chunkDataEnd;
    }
}

// The rules by which a reader of answers finds where each one ends.
void ResponseStream::headComplete() {
    std::optional<Framing> framing = framingOf(head_);
    // Cleared but keeping its capacity once the framing is read; answered() decides whether to
    // release the buffer.
    head_.clear();
    if (expected_.empty() || !framing) {
        state_ = State::lost; // bytes that answer no request, or no answer at all
        return;
    }
    const Expected request = expected_.front();
    // A 101 is followed only when its request asked to switch; any other 101 cannot be placed.
    if (framing->status == 101) {
        if (request.asksUpgrade) {
            expected_.pop_front();
            state_ = State::tunnel;
        } else {
            state_ = State::lost;
        }
        return;
    }
    // Any other 1xx leaves the request at the front and the state at head.
    if (framing->status < 200) {
        return; // an interim answer; the final one follows
    }
    // These answers carry no body whatever their headers say; chunked is checked before
    // Content-Length, so a head with both is read as chunked.
    if (request.headRequest || framing->status == 204 || framing->status == 304) {
        answered();
    } else if (framing->chunked) {
        state_ = State::chunkSize;
    } else if (framing->otherCoding || framing->conflicting || !framing->length) {
        state_ = State::lost; // the body ends with the connection
    } else if (*framing->length == 0) {
        answered();
    } else {
        remaining_ = *framing->length;
        state_ = State::body;
    }
}

void ResponseStream::answered() {
    expected_.pop_front();
    state_ = State::head;
    // A buffer grown past 4096 bytes by a large head is released, and a smaller one is kept for
    // reuse.
    if (head_.capacity() > 4096) {
        head_ = std::string();
    }
}

} // namespace wendar
