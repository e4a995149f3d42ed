#include "kestrossh/FreedMemoryWipe.h"

#include <atomic>
#include <cstring>
#include <malloc.h>
#include <string.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define WENDAR_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WENDAR_SANITIZED_ALLOCATOR 1
#endif

namespace {

std::atomic<int> openScopes{0};

} // namespace

#ifndef WENDAR_SANITIZED_ALLOCATOR

// The C library's own entry points, which it exports under these names.
extern "C" void __libc_free(void* block);
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

extern "C" void free(void* block) noexcept {
    if (block != nullptr && openScopes.load(std::memory_order_relaxed) > 0) {
        explicit_bzero(block, malloc_usable_size(block));
    }
    __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size) noexcept {
    if (block == nullptr || openScopes.load(std::memory_order_relaxed) == 0) {
        return __libc_realloc(block, size);
    }
    if (size == 0) {
        free(block);
        return nullptr;
    }
    // The C library would move the bytes and free the old block unwiped.
    const size_t usable = malloc_usable_size(block);
    // A size within the usable size keeps the block where it is, so nothing is freed and nothing
    // needs wiping.
    if (size <= usable) {
        return block;
    }
    void* moved = __libc_malloc(size);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, usable);
    // This file's free, so the old block is wiped before it goes back.
    free(block);
    return moved;
}

#endif

namespace wendar::kestrossh {

FreedMemoryWipe::FreedMemoryWipe() {
    openScopes.fetch_add(1, std::memory_order_relaxed);
}

FreedMemoryWipe::~FreedMemoryWipe() {
    openScopes.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace wendar::kestrossh
