#pragma once

namespace wendar::kestrossh {

// While one of these lives, every heap block that the process gives back (free,
// and the old block of a realloc that moves) is overwritten first. libssh and
// OpenSSL copy a private key's text into buffers of their own while they decode
// it and free those buffers unwiped; importing a key inside this scope leaves no
// such copy behind in freed memory.
//
// It works by standing in for the C library's free and realloc in this
// executable (they forward to the C library's own). Scopes nest; they belong on
// the thread that does the work, but a block freed by another thread meanwhile
// is wiped as well. Sanitizer builds keep the sanitizer's allocator untouched,
// and there the scope does nothing.
class FreedMemoryWipe {
public:
    FreedMemoryWipe();
    ~FreedMemoryWipe();
    FreedMemoryWipe(const FreedMemoryWipe&) = delete;
    FreedMemoryWipe& operator=(const FreedMemoryWipe&) = delete;
};

} // namespace wendar::kestrossh
