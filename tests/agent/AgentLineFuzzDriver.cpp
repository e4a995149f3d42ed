// Runs the agent's line fuzz target without libFuzzer: a fixed number of deterministic
// inputs, mutations of command sequences and pseudo-random text, so that every CI run
// exercises the same cases in bounded time.
//
// Usage: AgentLineFuzzDriver [iterations] [seed]
#include "tests/support/XorShiftRandom.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using wendar::test::XorShiftRandom;

namespace {

const std::vector<std::string>& seedLines() {
    static const std::vector<std::string> lines = {
        "VERSION\n",
        "STATUS web\n",
        "START web\n",
        "STOP web\n",
        "REMOVE web\n",
        "STATUS web.L1234abcd\r\n",
        "LOG_SUBSCRIBE web 65536\n",
        "LOG_SUBSCRIBE kestroagent 10\n",
        "LOG_UNSUBSCRIBE web\n",
        "STATUS kestroagent\n",
        "STATUS \xC3\xA9t\xC3\xA9\n",
        "STATUS \xFF\xFE\n",
        "INSTALL web 0 0 1700000000123\nRUN true\n",
        "INSTALL web 0 2 5\nBUILD make\nBUILD make install\nRUN ./serve\n",
        "INSTALL web 4 0 5\nRUN true\nabcd",
        "INSTALL web 18446744073709551615 0 5\nRUN x\n",
        "INSTALL web 1 99999 -9223372036854775808\n",
        "START\n",
        "FROB\n",
        "\n",
    };
    return lines;
}

std::string commandSequence(XorShiftRandom& random) {
    const auto& lines = seedLines();
    std::string input(1, static_cast<char>(random.byte()));  // the chunk size the target cuts at
    for (size_t n = 1 + random.below(6); n > 0; --n) input += lines[random.below(lines.size())];
    return input;
}

std::string mutated(XorShiftRandom& random) {
    std::string input = commandSequence(random);
    for (size_t n = 1 + random.below(4); n > 0; --n) {
        switch (random.below(6)) {
        case 0:  // flip one bit
            input[random.below(input.size())] ^= static_cast<char>(1u << random.below(8));
            break;
        case 1:  // overwrite one byte
            input[random.below(input.size())] = static_cast<char>(random.byte());
            break;
        case 2:  // cut the tail
            input.resize(1 + random.below(input.size()));
            break;
        case 3:  // a line feed or a space somewhere
            input.insert(input.begin() + static_cast<long>(random.below(input.size() + 1)),
                         random.below(2) ? '\n' : ' ');
            break;
        case 4:  // an extreme number
            input.insert(random.below(input.size() + 1), random.below(2) ? " 99999999999999999999" : " -1");
            break;
        default:  // a run of one byte
            input.insert(random.below(input.size() + 1), random.below(64), static_cast<char>(random.byte()));
            break;
        }
    }
    return input;
}

std::string randomText(XorShiftRandom& random) {
    static const char alphabet[] = "ABCDEILNORSTUVW_ \n\r\t0123456789.-/\xC3\xA9\x80";
    std::string input;
    for (size_t n = random.below(96); n > 0; --n) input += alphabet[random.below(sizeof alphabet - 1)];
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long iterations = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    XorShiftRandom random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) | 1 : 0x9E3779B97F4A7C15ull};

    LLVMFuzzerTestOneInput(nullptr, 0);
    for (const std::string& line : seedLines()) {
        std::string input = "\x01" + line;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    // One line just over the agent's limit ends its connection.
    std::string tooLong = "\x10STATUS " + std::string((1u << 20) + 1, 'x');
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size());
    for (unsigned long i = 0; i < iterations; ++i) {
        std::string input = i % 3 == 2 ? randomText(random) : mutated(random);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::fprintf(stderr, "AgentLineFuzzDriver: %lu inputs handled without fault\n", iterations);
    return 0;
}
