#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace wendar::kestrossh {

// A bounded byte queue for one direction of a relay. Its fixed capacity is the
// relay's backpressure: when it is full the reading side stops reading. The
// storage starts small and grows only while data keeps piling up, and is given
// back when the buffer drains, so idle and short connections cost little (a
// fresh large block would cost page faults on every new connection).
//
// Blocks of the starting size that are given back wait in a small pool of the
// thread's for the next buffer that needs one: a keep-alive connection drains
// its buffer after every request, and a fresh block each time would cost the
// allocator's work, and page faults whenever it trims the heap, per request.
class ByteBuffer {
public:
    explicit ByteBuffer(size_t capacity) : capacity_(capacity) {}
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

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
                auto larger = grown == initialSize ? takeBlock() : std::make_unique_for_overwrite<uint8_t[]>(grown);
                if (tail_ > 0) {
                    std::memcpy(larger.get(), storage_.get(), tail_);
                }
                release();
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
            release();
        }
    }

    // The blocks that wait in this thread's pool (for tests).
    static size_t pooledBlocks() { return pool().size(); }

    static constexpr size_t initialSize = 16 * 1024;
    // At most this many blocks (1 MiB) wait in the pool; any more are freed,
    // so that a burst of connections leaves little behind.
    static constexpr size_t poolLimit = 64;

private:
    static std::vector<std::unique_ptr<uint8_t[]>>& pool() {
        thread_local std::vector<std::unique_ptr<uint8_t[]>> blocks;
        return blocks;
    }
    static std::unique_ptr<uint8_t[]> takeBlock() {
        auto& blocks = pool();
        if (blocks.empty()) {
            return std::make_unique_for_overwrite<uint8_t[]>(initialSize);
        }
        auto block = std::move(blocks.back());
        blocks.pop_back();
        return block;
    }
    // Gives the storage back: a block of the starting size to the pool while
    // it has room, any other to the allocator.
    void release() {
        if (storage_ && allocated_ == initialSize && pool().size() < poolLimit) {
            pool().push_back(std::move(storage_));
        }
        storage_.reset();
        allocated_ = 0;
    }

    size_t capacity_;
    size_t allocated_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
    size_t head_ = 0;
    size_t tail_ = 0;
};

} // namespace wendar::kestrossh
