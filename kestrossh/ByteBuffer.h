#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace wendar::kestrossh {

// A bounded byte queue for one direction of a relay. Its fixed capacity is the
// relay's backpressure: when it is full the reading side stops reading. The
// storage starts small and grows only while data keeps piling up, and is given
// back when the buffer drains, so idle and short connections cost little (a
// fresh large block would cost page faults on every new connection).
class ByteBuffer {
public:
    explicit ByteBuffer(size_t capacity) : capacity_(capacity) {}

    size_t size() const { return tail_ - head_; }
    bool empty() const { return tail_ == head_; }
    size_t space() const { return capacity_ - size(); }
    bool full() const { return space() == 0; }

    // Where more bytes can be written (at least one unless full()); call
    // commit with the count written.
    std::pair<uint8_t*, size_t> writable() {
        if (tail_ == allocated_) {
            if (head_ > 0) {
                std::memmove(storage_.get(), storage_.get() + head_, size());
                tail_ -= head_;
                head_ = 0;
            } else if (allocated_ < capacity_) {
                size_t grown = std::min(capacity_, allocated_ == 0 ? initialSize : allocated_ * 4);
                auto larger = std::make_unique_for_overwrite<uint8_t[]>(grown);
                if (tail_ > 0) {
                    std::memcpy(larger.get(), storage_.get(), tail_);
                }
                storage_ = std::move(larger);
                allocated_ = grown;
            }
        }
        return {storage_.get() + tail_, allocated_ - tail_};
    }
    void commit(size_t count) { tail_ += count; }

    const uint8_t* data() const { return storage_.get() + head_; }
    void consume(size_t count) {
        head_ += count;
        if (head_ == tail_) {
            head_ = tail_ = 0;
            storage_.reset();
            allocated_ = 0;
        }
    }

private:
    static constexpr size_t initialSize = 16 * 1024;

    size_t capacity_;
    size_t allocated_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

} // namespace wendar::kestrossh
