/*
 * Checks the content navigation policy against tables of inputs and expected results: which hosts
 * count as local, what decision a navigation gets from its URI and its frame, click and modifier
 * flags, and how a MIME type is reduced to its essence. The essence cases run twice, once in the
 * current locale and once under a Turkish locale, so lower-casing that depends on the locale would
 * fail the second run.
 */
#include "app/content/ContentNavigationPolicy.h"

#include "tests/support/ScopedLocale.h"

#include <gtest/gtest.h>

using namespace wendar;
using Decision = ContentNavigationDecision;

TEST(ContentNavigationPolicyTest, OnlyLocalhostAndLoopbackAddressesAreLocal) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},   {"LOCALHOST", true},    {"127.0.0.1", true},   {"127.1.2.3", true},
        {"::1", true},         {"[::1]", true},        {"", false},           {"127.0.0.1.evil.example", false},
        {"127.0.0.", false},   {"128.0.0.1", false},   {"example.com", false}, {"::2", false},
        {"localhost.example", false},
    };
    for (const auto& [host, local] : cases) {
        // Streaming the host names the failing row, since every row shares one assertion.
        EXPECT_EQ(isLocalContentHost(host), local) << host;
    }
}

TEST(ContentNavigationPolicyTest, NavigationsStayOnLocalHttpOrGoOutOnlyOnAUsersClick) {
    struct Case {
        const char* uri;
        bool mainFrame, userClick, modified;
        Decision expected;
    };
    // A modified user click on a local main-frame URL opens a new tab, while the same click in a
    // subframe is simply allowed.
    const Case cases[] = {
        {"http://localhost:8080/a", true, false, false, Decision::allow},
        {"https://127.0.0.1:9/x?y#z", true, true, false, Decision::allow},
        {"http://localhost:8080/a", true, true, true, Decision::openInNewTab},
        {"http://localhost:8080/a", false, true, true, Decision::allow},
        {"https://example.com/", true, true, false, Decision::openInDefaultBrowser},
        {"https://example.com/", true, true, true, Decision::openInDefaultBrowser},
        // A script or a redirect never opens anything outside the tab.
        {"https://example.com/", true, false, false, Decision::cancel},
        {"mailto:someone@example.com", true, true, false, Decision::cancel},
        {"customscheme://launch", true, true, false, Decision::cancel},
        {"file:///etc/passwd", true, true, false, Decision::cancel},
        {"file:///etc/passwd", false, false, false, Decision::cancel},
        // Frames of other hosts load or fail inside the page.
        {"https://example.com/frame", false, false, false, Decision::allow},
        {"about:blank", false, false, false, Decision::allow},
        {"not a url", true, true, false, Decision::cancel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideContentNavigation(c.uri, c.mainFrame, c.userClick, c.modified), c.expected) << c.uri;
    }
}

// The essence of a MIME type is ASCII text: its case follows no language.
void expectMIMEEssences() {
    // Leading spaces and anything after ';' are dropped and the case is folded, so a type with
    // nothing before ';' yields an empty essence.
    const std::pair<const char*, const char*> cases[] = {
        {" Application/VND.Kestroframe ; charset=utf-8", "application/vnd.kestroframe"},
        {"APPLICATION/VND.KESTROFRAME", "application/vnd.kestroframe"},
        {"text/html", "text/html"},
        {";x", ""},
    };
    for (const auto& [mimeType, essence] : cases) {
        EXPECT_EQ(contentMIMEEssence(mimeType), essence) << mimeType;
    }
}

TEST(ContentNavigationPolicyTest, TheMIMETypeIsComparedWithoutCaseAndParameters) {
    expectMIMEEssences();
}

// Where the C library lower-cases "I" to no ASCII letter.
TEST(ContentNavigationPolicyTest, TheMIMETypeIsComparedTheSameInATurkishLocale) {
    wendar::test::ScopedLocale turkish(wendar::test::turkishLocale);
    // Without that locale the test is skipped rather than passed, so the report shows the Turkish
    // run did not happen.
    if (!turkish.active()) {
        GTEST_SKIP() << wendar::test::turkishLocaleMissing;
    }
    expectMIMEEssences();
}
