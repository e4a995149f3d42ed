#pragma once

#include "platform/dispatch/DispatchQueue.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace wendar {

// Reads one request from a non-blocking local connection on a queue, with a
// deadline and a size bound, without ever blocking that queue.
//
// With firstLineFeed framing it consumes the bytes up to and including the
// first line feed and leaves everything after it in the socket for whoever gets
// the connection next. With endOfStream framing it reads until the peer ends
// the stream.
//
// The callback runs once, on the queue; the reader never closes the descriptor.
class LocalSocketRequestReader : public std::enable_shared_from_this<LocalSocketRequestReader> {
public:
    enum class Framing { firstLineFeed, endOfStream };

    struct Outcome {
        enum class Kind {
            complete, // the framing's end was reached (or the stream ended / a read failed first)
            timedOut, // the deadline passed first; bytes holds what came before it
            tooLong   // more than maxBytes arrived before the end
        };
        Kind kind;
        std::string bytes;
    };

    struct Limits {
        std::size_t maxBytes;
        std::chrono::milliseconds deadline;
    };

    static void read(int fd, DispatchQueue& queue, Framing framing, Limits limits,
                     std::function<void(Outcome)> done);

    // Only read() can name the key: every reader is shared from the start.
    class ConstructionKey {
        friend class LocalSocketRequestReader;
        explicit ConstructionKey() = default;
    };
    LocalSocketRequestReader(ConstructionKey, int fd, DispatchQueue& queue, Framing framing, Limits limits,
                             std::function<void(Outcome)> done);
    ~LocalSocketRequestReader();

private:
    void readAvailable();
    void finish(Outcome::Kind kind);

    int fd_;
    DispatchQueue& queue_;
    Framing framing_;
    Limits limits_;
    std::function<void(Outcome)> done_;
    std::string collected_;
    bool finished_ = false;
    struct Source;
    std::unique_ptr<Source> source_;
};

} // namespace wendar
