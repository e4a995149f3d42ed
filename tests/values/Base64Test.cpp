/*
 * Tests the base64 encoder and its strict decoder: the standard vectors both ways, a round trip of
 * all 256 byte values, and a set of malformed texts that must decode to nullopt.
 */
#include "platform/values/Base64.h"

#include <gtest/gtest.h>

namespace wendar {
namespace {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encoded(bytesOf(plain)), encoded);
        EXPECT_EQ(base64Decoded(encoded), bytesOf(plain)) << encoded;
    }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
    Bytes all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(uint8_t(i));
    }
    const std::string text = base64Encoded(all);
    // The encoded text must have no line breaks and none of the URL-safe alphabet's '-' or '_'
    // characters.
    EXPECT_EQ(text.find_first_of("\r\n-_"), std::string::npos);
    EXPECT_EQ(base64Decoded(text), all);
}

TEST(Base64Test, RejectsTextThatIsNotStrictBase64) {
    for (std::string_view bad :
         {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9v YmFy", "Z===", "====", "Zg==Zg==", "Zm-_", "Zm9*", "=Zm9"}) {
        EXPECT_EQ(base64Decoded(bad), std::nullopt) << bad;
    }
}

} // namespace
} // namespace wendar
