/*
 * Tests that UUID::parse accepts the hyphenated form in either case and rejects other forms, and
 * that uuidString writes upper case. It also tests that random identifiers are version 4, parse
 * back to themselves and do not repeat.
 */
#include "platform/values/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace wendar {
namespace {

TEST(UUIDTest, ReadsEitherCaseAndWritesUpperCase) {
    const auto lower = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const auto upper = UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(lower->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(UUIDTest, RejectsOtherForms) {
    // Rejected forms: no hyphens, braces, one digit short, a non-hex 'G', an underscore for a
    // hyphen, and a leading space.
    for (std::string_view bad :
         {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
          "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
          "E621E1F8-C36C-495A_93FC-0C247A3E6E5F", " E621E1F8-C36C-495A-93FC-0C247A3E6E5"}) {
        EXPECT_EQ(UUID::parse(bad), std::nullopt) << bad;
    }
}

TEST(UUIDTest, RandomIdentifiersAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const UUID id = UUID::random();
        const std::string text = id.uuidString();
        // Index 14 is the version digit. Index 19 starts the fourth group, which for the RFC 4122
        // variant can only be 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
        EXPECT_EQ(UUID::parse(text), id);
        seen.insert(text);
    }
    // 100 distinct strings in the set means no draw repeated.
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace wendar
