// Runs a decoder fuzz target without libFuzzer (the driver of both the server-
// and the client-message decoder): a fixed number of
// deterministic inputs, half pure pseudo-random bytes and half mutations of
// valid payloads, so every CI run exercises the same cases in bounded time.
//
// Usage: <Server|Client>MessageDecodeFuzzDriver [iterations] [seed]
#include "tests/support/XorShiftRandom.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Each fuzz target gives its valid payloads (the mutation seeds) and the range
// of its type bytes.
const std::vector<std::vector<uint8_t>>& fuzzSeedPayloads();
extern const uint8_t fuzzFirstType;
extern const uint8_t fuzzTypeCount;

using wendar::test::XorShiftRandom;

namespace {

std::vector<uint8_t> randomInput(XorShiftRandom& random) {
    std::vector<uint8_t> input(random.below(64));
    for (auto& b : input) {
        b = random.byte();
    }
    // Mostly a known type byte, so the field readers are reached.
    if (!input.empty() && random.below(4) != 0) {
        input[0] = static_cast<uint8_t>(fuzzFirstType + random.below(fuzzTypeCount));
    }
    return input;
}

std::vector<uint8_t> mutatedInput(XorShiftRandom& random) {
    const auto& seeds = fuzzSeedPayloads();
    std::vector<uint8_t> input = seeds[random.below(seeds.size())];
    size_t mutations = 1 + random.below(4);
    for (size_t i = 0; i < mutations; ++i) {
        switch (random.below(6)) {
        case 0: // flip one bit
            if (!input.empty()) {
                input[random.below(input.size())] ^= static_cast<uint8_t>(1u << random.below(8));
            }
            break;
        case 1: // overwrite one byte
            if (!input.empty()) {
                input[random.below(input.size())] = random.byte();
            }
            break;
        case 2: // cut the tail
            input.resize(random.below(input.size() + 1));
            break;
        case 3: // append bytes
            for (size_t n = random.below(8); n > 0; --n) {
                input.push_back(random.byte());
            }
            break;
        case 4: // an extreme count in a length field position
            if (input.size() > 6) {
                size_t at = 1 + random.below(input.size() - 5);
                uint8_t fill = random.below(2) ? 0xFF : 0x7F;
                for (size_t k = 0; k < 4 && at + k < input.size(); ++k) {
                    input[at + k] = fill;
                }
            }
            break;
        default: // splice in the head of another payload
        {
            const auto& other = seeds[random.below(seeds.size())];
            size_t at = random.below(input.size() + 1);
            input.insert(input.begin() + static_cast<long>(at), other.begin(),
                         other.begin() + static_cast<long>(random.below(other.size() + 1)));
            break;
        }
        }
    }
    return input;
}

} // namespace

int main(int argc, char** argv) {
    unsigned long iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    XorShiftRandom random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) | 1 : 0x9E3779B97F4A7C15ull};

    LLVMFuzzerTestOneInput(nullptr, 0);
    for (const auto& payload : fuzzSeedPayloads()) {
        LLVMFuzzerTestOneInput(payload.data(), payload.size());
    }
    for (unsigned long i = 0; i < iterations; ++i) {
        auto input = (i % 2 == 0) ? randomInput(random) : mutatedInput(random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%s: %lu inputs decoded without fault\n", argv[0], iterations);
    return 0;
}
