// Runs the decoder fuzz target without libFuzzer: a fixed number of
// deterministic inputs, half pure pseudo-random bytes and half mutations of
// valid payloads, so every CI run exercises the same cases in bounded time.
//
// Usage: ServerMessageDecodeFuzzDriver [iterations] [seed]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Defined by the fuzz target linked into this program; the driver calls it directly, the way
// libFuzzer would.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A 64-bit xorshift generator: each next() folds the state through three shift-and-xor steps. A
// zero state would stay zero forever, which is why main forces the seed odd.
struct Random {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Reduces by modulo to the range [0, bound), with a slight bias when bound does not divide
    // 2^64. A bound of 0 returns 0 rather than dividing by zero.
    size_t below(size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(next() % bound); }
    // Keeps only the low eight bits of the next state.
    uint8_t byte() { return static_cast<uint8_t>(next()); }
};

// Drops spaces, then converts digit pairs. An odd last digit is ignored by the i + 1 bound.
// Example: "81 00" becomes digits "8100" and bytes {0x81, 0x00}.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (const char* p = text; *p; ++p) {
        if (*p != ' ') {
            digits += *p;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The same fifteen payloads as fuzzSeedPayloads, written out again here; the driver reads them
// from this copy, not from the target.
const std::vector<std::vector<uint8_t>>& validPayloads() {
    static const std::vector<std::vector<uint8_t>> payloads = {
        hex("81 00000001 00000BB8"),
        hex("82 00000002 0004 62757379"),
        hex("83 00000003"),
        hex("84 00000004"),
        hex("85 00000005"),
        hex("86 00000006 0002 C3A9"),
        hex("87 00000007"),
        hex("88 00000008 0001 61"),
        hex("89 00000009 0001 68 01 0001 75 00000016"),
        hex("89 00000009 0001 68 00 00000016"),
        hex("8A 00000004 00FF0A0D"),
        hex("8B 0000000B FFFFFFFF 00000002 6F6B 00000001 00"),
        hex("8C 0000000C 0003 6E6F21"),
        hex("8D 0000000D"),
        hex("8E 0000000E 0003 F09F98"),
    };
    return payloads;
}

std::vector<uint8_t> randomInput(Random& random) {
    // Length 0 to 63, so the empty input is among the random cases.
    std::vector<uint8_t> input(random.below(64));
    for (auto& b : input) {
        b = random.byte();
    }
    // Mostly a known type byte, so the field readers are reached.
    if (!input.empty() && random.below(4) != 0) {
        input[0] = static_cast<uint8_t>(0x81 + random.below(14));
    }
    return input;
}

std::vector<uint8_t> mutatedInput(Random& random) {
    const auto& seeds = validPayloads();
    // Starts from a copy of one seed. Each of the one to four mutations then works on the result
    // of the one before.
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
            // Any length from 0 up to the full size, so the payload can be emptied or left whole.
            input.resize(random.below(input.size() + 1));
            break;
        case 3: // append bytes
            for (size_t n = random.below(8); n > 0; --n) {
                input.push_back(random.byte());
            }
            break;
        case 4: // an extreme count in a length field position
            if (input.size() > 6) {
                // at runs from 1 to size − 5, so the type byte is never overwritten, and the inner
                // loop stops at the end. Example: size 9 gives at in 1..4; at = 4 fills bytes 4 to
                // 7.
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
            // Inserts a prefix of 0 to all bytes of another seed at any position, including the
            // end.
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
    // A first argument that is not a number parses as 0, so no random inputs run.
    unsigned long iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    // The optional second argument is forced odd, so the generator never starts from zero. The
    // same count and seed always replay the same inputs.
    Random random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) | 1 : 0x9E3779B97F4A7C15ull};

    // The empty input goes first, as a null pointer with size zero.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (const auto& payload : validPayloads()) {
        LLVMFuzzerTestOneInput(payload.data(), payload.size());
    }
    for (unsigned long i = 0; i < iterations; ++i) {
        // Even iterations use pure random bytes and odd ones use mutated seeds.
        auto input = (i % 2 == 0) ? randomInput(random) : mutatedInput(random);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    // Reached only if no input aborted inside the target. The printed count excludes the empty and
    // seed inputs run before the loop.
    std::printf("ServerMessageDecodeFuzzDriver: %lu inputs decoded without fault\n", iterations);
    return 0;
}
