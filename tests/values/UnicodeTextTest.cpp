#include "platform/values/UnicodeText.h"

#include "tests/support/ScopedLocale.h"

#include <gtest/gtest.h>

namespace wendar {
namespace {

TEST(UnicodeTextTest, TrimsUnicodeWhiteSpaceAndLineBreaks) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  My app\n", "My app"},
        {"\t\r\n\v\f x \u0085", "x"},
        {"\u00A0\u2003\u3000wide\u2028\u2029", "wide"},
        {"a  b", "a  b"},
        {"   ", ""},
        {"", ""},
        {"\u200Bzero width stays\u200B", "\u200Bzero width stays\u200B"},
        {"ü ", "ü"},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trimmingWhitespaceAndNewlines(text), trimmed) << text;
    }
    // Bytes that are not UTF-8 are not white space and stop the trimming.
    EXPECT_EQ(trimmingWhitespaceAndNewlines(" \xff "), "\xff");
}

TEST(UnicodeTextTest, NonEmptyTrimmedGivesNoneForNothing) {
    EXPECT_EQ(nonEmptyTrimmed(std::nullopt), std::nullopt);
    EXPECT_EQ(nonEmptyTrimmed(std::string(" \n ")), std::nullopt);
    EXPECT_EQ(nonEmptyTrimmed(std::string(" root ")), "root");
}

// Unicode's own lower case, the one for every language: host names, schemes
// and keys go through it.
void expectLowerCasing() {
    EXPECT_EQ(lowercased("DevBox"), "devbox");
    EXPECT_EQ(lowercased("ÄÖÜ ΣΑΣ"), "äöü σας");
    EXPECT_EQ(lowercased("ΟΔΟΣ."), "οδος.");
    EXPECT_EQ(lowercased("\xff"
                         "A"),
              "\uFFFDa");
    EXPECT_EQ(lowercased("FILE.WENDAR.DEV"), "file.wendar.dev");
    EXPECT_EQ(lowercased("İzmir Iğdır"), "i\u0307zmir iğdır");
    EXPECT_EQ(asciiLowercased("FILE"), "file");
}

TEST(UnicodeTextTest, LowerCasesBeyondASCII) {
    expectLowerCasing();
}

// Turkish lower-cases "I" to the dotless "ı" and "İ" to "i"; the text here
// does not follow the locale.
TEST(UnicodeTextTest, LowerCasesTheSameInATurkishLocale) {
    test::ScopedLocale turkish(test::turkishLocale);
    if (!turkish.active()) {
        GTEST_SKIP() << test::turkishLocaleMissing;
    }
    expectLowerCasing();
}

TEST(UnicodeTextTest, ASCIILowerCasingKeepsEveryOtherByte) {
    EXPECT_EQ(asciiLowercased("HTTPS"), "https");
    EXPECT_EQ(asciiLowercased("Transfer-Encoding"), "transfer-encoding");
    EXPECT_EQ(asciiLowercased("ÄB\xff"), "Äb\xff");
}

TEST(UnicodeTextTest, ComparesWithoutRegardToCase) {
    EXPECT_EQ(localizedCaseInsensitiveCompare("Straße", "STRASSE"), 0);
    EXPECT_EQ(localizedCaseInsensitiveCompare("alpha", "ALPHA"), 0);
    EXPECT_LT(localizedCaseInsensitiveCompare("alpha", "Beta"), 0);
    EXPECT_GT(localizedCaseInsensitiveCompare("Gamma", "beta"), 0);
}

TEST(UnicodeTextTest, GraphemeBoundariesKeepCombinedCharactersWhole) {
    struct Case {
        std::string_view text;
        std::vector<std::size_t> boundaries;
    };
    const Case cases[] = {
        {"", {0}},
        {"ab", {0, 1, 2}},
        {"e\u0301x", {0, 3, 4}},              // e with a combining accent is one grapheme
        {"\U0001F1E9\U0001F1EA!", {0, 8, 9}}, // a flag is two regional indicators
        {"a\xff" "b", {0, 1, 2, 3}},           // not UTF-8: every byte
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(graphemeBoundaries(row.text), row.boundaries);
    }
}

TEST(UnicodeTextTest, CanonicalCompositionMakesEquivalentTextsEqual) {
    EXPECT_EQ(canonicallyComposed("e\u0301"), "\u00E9");
    EXPECT_EQ(canonicallyComposed("\u00E9"), "\u00E9");
    EXPECT_LT(canonicallyComposed("z"), canonicallyComposed("e\u0301")); // scalar order, not the locale's
}

} // namespace
} // namespace wendar
