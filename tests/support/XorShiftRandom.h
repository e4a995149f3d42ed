#pragma once

#include <cstddef>
#include <cstdint>

namespace wendar::test {

// A small, seeded pseudo-random source for the fuzz drivers: the same seed
// gives the same inputs, so a failing run can be repeated.
struct XorShiftRandom {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    size_t below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(next() % bound); }
    uint8_t byte() { return static_cast<uint8_t>(next()); }
};

} // namespace wendar::test
