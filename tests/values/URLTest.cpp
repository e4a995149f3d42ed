/*
 * Tests URL and URLComponents. URL parses absolute and relative references into scheme, host, port
 * and a decoded path, and this must also hold under a Turkish locale. Malformed texts give
 * nullopt, and equality and hashing go by the exact text. File URLs, appended components, resolved
 * references and percent-encoding must produce set texts. URLComponents must refuse to assemble
 * parts whose characters would change meaning in the joined text.
 */
#include "platform/values/URL.h"
#include "platform/values/URLComponents.h"

#include "tests/support/ScopedLocale.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace wendar {
namespace {

// Both the plain test and the Turkish-locale test use this one table. absoluteString must give
// back the input exactly, while path() is percent-decoded and drops a trailing slash unless the
// path is just the root.
void expectParsedReferences() {
    struct Case {
        std::string_view text;
        std::string_view scheme;
        std::string_view host;
        std::optional<int> port;
        std::string_view path;
        bool isFile;
    };
    const Case cases[] = {
        {"https://backends.wendar.dev/v0", "https", "backends.wendar.dev", std::nullopt, "/v0", false},
        {"http://user:pw@[::1]:8080/a%20b/?x=1#top", "http", "::1", 8080, "/a b", false},
        {"file:///srv/repo/", "file", "", std::nullopt, "/srv/repo", true},
        {"FILE:///x", "FILE", "", std::nullopt, "/x", true},
        {"example.com/backends", "", "", std::nullopt, "example.com/backends", false},
        {"mailto:someone@example.com", "mailto", "", std::nullopt, "someone@example.com", false},
        {"http://host:/", "http", "host", std::nullopt, "/", false},
    };
    for (const auto& c : cases) {
        const auto url = URL::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->isFileURL(), c.isFile) << c.text;
    }
}

TEST(URLTest, ParsesAbsoluteAndRelativeReferences) {
    expectParsedReferences();
}

// Schemes compare without regard to ASCII case; in Turkish the C library
// leaves "I" as it is (its small letter, ı, fits no byte).
TEST(URLTest, ParsesTheSameInATurkishLocale) {
    test::ScopedLocale turkish(test::turkishLocale);
    // The test is skipped, not failed, on systems that lack the Turkish locale.
    if (!turkish.active()) {
        GTEST_SKIP() << test::turkishLocaleMissing;
    }
    expectParsedReferences();
}

TEST(URLTest, RejectsTextsThatAreNoURL) {
    // Each text breaks one rule: it is empty, has a space in the host or path, a non-numeric port
    // or one above 65535, or an unclosed bracket. Others have braces, quotes or brackets, a
    // non-ASCII host, a second '#', a scheme that starts with a digit, or a '%' without two hex
    // digits after it.
    for (std::string_view bad :
         {"", "http://exa mple.com/", "https://host/a b", "http://host:port/", "http://host:70000/",
          "http://[::1/", "http://ho{st}/", "http://host/\"q\"", "http://host/#a#b", "1a:b", "a%zz", "a%4",
          "http://héte/", "http://host/[x]"}) {
        EXPECT_EQ(URL::parse(bad), std::nullopt) << bad;
    }
}

// Host case and a trailing slash each make two URLs unequal; equal texts must hash alike.
TEST(URLTest, ComparesByExactText) {
    EXPECT_EQ(*URL::parse("https://a/x"), *URL::parse("https://a/x"));
    EXPECT_NE(*URL::parse("https://a/x"), *URL::parse("https://A/x"));
    EXPECT_NE(*URL::parse("https://a/x"), *URL::parse("https://a/x/"));
    EXPECT_EQ(std::hash<URL>()(*URL::parse("https://a/x")), std::hash<URL>()(*URL::parse("https://a/x")));
}

TEST(URLTest, FileURLsEscapeThePathAndMarkFolders) {
    // The space, the UTF-8 bytes of ü and the '#' are escaped in the text, yet path() gives back
    // the original path.
    const URL plain = URL::fileURL("/home/me/my repo/ü#1", false);
    EXPECT_EQ(plain.absoluteString(), "file:///home/me/my%20repo/%C3%BC%231");
    EXPECT_EQ(plain.path(), "/home/me/my repo/ü#1");
    EXPECT_EQ(URL::fileURL("/srv/repo", true).absoluteString(), "file:///srv/repo/");

    test::TemporaryDirectory folder;
    // fileURLWithPath adds the slash for the existing folder but not for the missing path.
    EXPECT_EQ(URL::fileURLWithPath(folder.path()).absoluteString(), "file://" + folder.path() + "/");
    EXPECT_EQ(URL::fileURLWithPath(folder.file("missing")).absoluteString(),
              "file://" + folder.path() + "/missing");
}

TEST(URLTest, AppendsPathComponents) {
    // The component goes at the end of the path and the query stays after it.
    const URL base = *URL::parse("https://host/v0?token=1");
    EXPECT_EQ(base.appendingPathComponent("webapps.db").absoluteString(),
              "https://host/v0/webapps.db?token=1");
    EXPECT_EQ(URL::parse("file:///srv/repo/")->appendingPathComponent("a b", true).absoluteString(),
              "file:///srv/repo/a%20b/");
    // With no path a slash is put in first, and the slash inside "x/y" is kept.
    EXPECT_EQ(URL::parse("https://host")->appendingPathComponent("x/y").absoluteString(), "https://host/x/y");
    // In a relative URL the colon of the component is escaped as %3A.
    EXPECT_EQ(URL::parse("repo")->appendingPathComponent("a:b").absoluteString(), "repo/a%3Ab");
}

TEST(URLTest, ResolvesReferencesAgainstABase) {
    const URL base = *URL::parse("https://example.com/repos/list.json?x=1");
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"bundle.zip", "https://example.com/repos/bundle.zip"},
        {"../other/a b", "https://example.com/other/a%20b"}, // the resolution escapes what needs it
        {"/root", "https://example.com/root"},
        {"//mirror.example.org/x", "https://mirror.example.org/x"},
        {"https://elsewhere.example/", "https://elsewhere.example/"},
        {"?y=2", "https://example.com/repos/list.json?y=2"},
    };
    for (const auto& [reference, resolved] : cases) {
        SCOPED_TRACE(reference);
        const std::optional<URL> url = base.resolving(reference);
        EXPECT_EQ(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt, resolved);
    }
}

TEST(URLTest, PercentEncodingKeepsOnlyUnreservedCharacters) {
    // Only letters, digits and '-', '.', '_', '~' are kept. Every other byte, including each UTF-8
    // byte, becomes %XX in upper-case hex. The second argument names extra characters to leave as
    // they are.
    EXPECT_EQ(percentEncoded("Debian GNU/Linux 12 (bookworm)"), "Debian%20GNU%2FLinux%2012%20%28bookworm%29");
    EXPECT_EQ(percentEncoded("a-b.c_d~e"), "a-b.c_d~e");
    EXPECT_EQ(percentEncoded("k=v&x\xc3\xa4"), "k%3Dv%26x%C3%A4");
    EXPECT_EQ(percentEncoded("a/b:c", "/"), "a/b%3Ac");
}

TEST(URLTest, ComponentsRefuseAPartThatWouldMoveIntoAnother) {
    // Checks first that the unchanged parts join back into the same text, so a nullopt below comes
    // only from the one part each case changes.
    const URLComponents base = *URLComponents::fromString("http://host:8080/a%20b?x=1#top");
    EXPECT_EQ(base.url()->absoluteString(), "http://host:8080/a%20b?x=1#top");

    struct Case {
        std::string_view name;
        void (*change)(URLComponents&);
    };
    // Each change would let one part spill into the next. A '?' or '#' would start a query or
    // fragment early, a raw space or a stray '%' is not valid text, and a path without a leading
    // slash would join the host.
    const Case cases[] = {
        {"question mark in the path", [](URLComponents& c) { c.percentEncodedPath = "/a?b"; }},
        {"hash in the path", [](URLComponents& c) { c.percentEncodedPath = "/a#b"; }},
        {"hash in the query", [](URLComponents& c) { c.percentEncodedQuery = "x#y"; }},
        {"space in the fragment", [](URLComponents& c) { c.percentEncodedFragment = "a b"; }},
        {"stray percent", [](URLComponents& c) { c.percentEncodedPath = "/100%"; }},
        {"path without slash after a host", [](URLComponents& c) { c.percentEncodedPath = "a"; }},
        {"slash in the host", [](URLComponents& c) { c.host = "a/b"; }},
        {"negative port", [](URLComponents& c) { c.port = -1; }},
    };
    for (const auto& c : cases) {
        URLComponents changed = base;
        c.change(changed);
        EXPECT_EQ(changed.url(), std::nullopt) << c.name;
    }

    // With no scheme or host, a path starting with "//" would read as a host, and a '?' would
    // start a query. A '?' inside the query itself is allowed.
    URLComponents relative;
    relative.percentEncodedPath = "//looks/like/a/host";
    EXPECT_EQ(relative.url(), std::nullopt);
    relative.percentEncodedPath = "a/b?";
    EXPECT_EQ(relative.url(), std::nullopt);
    relative.percentEncodedPath = "a/b";
    relative.percentEncodedQuery = "c?d";
    EXPECT_EQ(relative.url()->absoluteString(), "a/b?c?d");
}

} // namespace
} // namespace wendar
