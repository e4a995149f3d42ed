/*
 * Reads one request from a descriptor on a queue and reports it once through done. read() builds a
 * shared reader and arms a read source whose handler holds the reader. It also schedules a
 * deadline that holds the reader only weakly, so the timer never keeps a finished reader alive.
 * readAvailable loops over recv until the socket would block, the framing's end comes, or the size
 * bound is passed. Each of those paths, and the deadline, goes through finish, which acts once and
 * releases the source only after the running handler returns.
 */
#include "app/shell/LocalSocketRequestReader.h"

#include "platform/dispatch/SafeDispatchSource.h"

#include <sys/socket.h>

#include <cerrno>

namespace wendar {

struct LocalSocketRequestReader::Source {
    std::unique_ptr<SafeDispatchSource> read;
};

LocalSocketRequestReader::LocalSocketRequestReader(ConstructionKey, int fd, DispatchQueue& queue, Framing framing, Limits limits,
                                                   std::function<void(Outcome)> done)
    : fd_(fd), queue_(queue), framing_(framing), limits_(limits), done_(std::move(done)),
      source_(std::make_unique<Source>()) {}

LocalSocketRequestReader::~LocalSocketRequestReader() = default;

void LocalSocketRequestReader::read(int fd, DispatchQueue& queue, Framing framing, Limits limits,
                                    std::function<void(Outcome)> done) {
    auto reader =
        std::make_shared<LocalSocketRequestReader>(ConstructionKey(), fd, queue, framing, limits, std::move(done));
    auto source = DispatchSource::makeRead(fd, queue);
    // The source keeps the reader alive until it finishes; finish() drops the source.
    source->setEventHandler([reader] { reader->readAvailable(); });
    reader->source_->read = std::make_unique<SafeDispatchSource>(source, false);
    std::weak_ptr<LocalSocketRequestReader> weakReader = reader;
    // If the reader is already gone, lock fails and the timer does nothing. If it is alive but
    // finished, finish returns at once.
    queue.asyncAfter(limits.deadline, [weakReader] {
        if (auto reader = weakReader.lock()) {
            reader->finish(Outcome::Kind::timedOut);
        }
    });
    // It is resumed last, so the source is already stored when the first event comes and finish()
    // can cancel it.
    reader->source_->read->resume();
}

void LocalSocketRequestReader::readAvailable() {
    char buffer[4096];
    while (!finished_) {
        ssize_t count;
        if (framing_ == Framing::firstLineFeed) {
            // Look first, then take only what belongs to the request.
            count = recv(fd_, buffer, sizeof buffer, MSG_PEEK);
            if (count > 0) {
                std::string_view peeked(buffer, static_cast<size_t>(count));
                size_t lineFeed = peeked.find('\n');
                size_t take = lineFeed == std::string_view::npos ? peeked.size() : lineFeed + 1;
                ssize_t taken;
                do {
                    taken = recv(fd_, buffer, take, 0);
                } while (taken < 0 && errno == EINTR);
                // A short or failed take ends the read as complete with whatever was collected.
                if (taken != static_cast<ssize_t>(take)) {
                    finish(Outcome::Kind::complete);
                    return;
                }
                collected_.append(buffer, lineFeed == std::string_view::npos ? take : lineFeed);
                // The bound is checked after appending, so exactly maxBytes bytes are accepted and
                // tooLong comes only when more than that has arrived.
                if (collected_.size() > limits_.maxBytes) {
                    finish(Outcome::Kind::tooLong);
                } else if (lineFeed != std::string_view::npos) {
                    finish(Outcome::Kind::complete);
                }
                // After finish, finished_ ends the loop; otherwise the next peek reads on.
                continue;
            }
        } else {
            count = recv(fd_, buffer, sizeof buffer, 0);
            if (count > 0) {
                collected_.append(buffer, static_cast<size_t>(count));
                if (collected_.size() > limits_.maxBytes) {
                    finish(Outcome::Kind::tooLong);
                }
                continue;
            }
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return; // the source fires again when more arrives
        }
        // End of stream, or a failed read: the request is what came so far.
        finish(Outcome::Kind::complete);
    }
}

void LocalSocketRequestReader::finish(Outcome::Kind kind) {
    // Later calls, such as the deadline firing after completion, do nothing.
    if (finished_) {
        return;
    }
    finished_ = true;
    // The source's handler holds this reader: release the source only after the
    // handler that is running now has returned.
    auto self = shared_from_this();
    std::shared_ptr<SafeDispatchSource> source(std::move(source_->read));
    if (source) {
        source->cancel();
    }
    // The empty task carries self and the source into a later turn of the queue, so neither is
    // destroyed while the current handler runs.
    queue_.async([self, source] {});
    // done_ is moved out so the callback cannot run twice, and whatever it captures is released
    // when finish returns.
    auto done = std::move(done_);
    done(Outcome{kind, std::move(collected_)});
}

} // namespace wendar
