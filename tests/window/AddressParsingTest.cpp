#include "app/window/AddressParsing.h"

#include <gtest/gtest.h>

using namespace wendar;

namespace {

URL url(const char* text) { return *URL::parse(text); }

struct TypedCase {
    const char* typed;
    const char* base; // nullptr: no page shown
    const char* url;  // nullptr: unusable, the bar beeps
    const char* display;
};

} // namespace

TEST(AddressParsingTest, EveryTypedFormBecomesARemoteURLOrNothing) {
    const TypedCase cases[] = {
        // A bare port is the server's own port.
        {"8080", nullptr, "http://localhost:8080/", "Port 8080"},
        {"  8080 \n", nullptr, "http://localhost:8080/", "Port 8080"},
        // A port after a colon, with or without a path.
        {":3000", nullptr, "http://localhost:3000/", "Port 3000"},
        {":3000/app", nullptr, "http://localhost:3000/app", "Port 3000"},
        // A host alone, a host with a port, an IPv4 address with a port.
        {"example.com", nullptr, "http://example.com/", "example.com"},
        {"example.com:8443/x?y=1", nullptr, "http://example.com:8443/x?y=1", "example.com:8443"},
        {"10.0.0.5:9000", nullptr, "http://10.0.0.5:9000/", "10.0.0.5:9000"},
        {"127.0.0.1:5000", nullptr, "http://127.0.0.1:5000/", "Port 5000"},
        // Two slashes get "http:", a full URL stays as typed.
        {"//example.com/a", nullptr, "http://example.com/a", "example.com"},
        {"https://example.com/a#top", nullptr, "https://example.com/a#top", "example.com"},
        {"https://LOCALHOST:8443/", nullptr, "https://LOCALHOST:8443/", "Port 8443"},
        {"http://[::1]:8080/", nullptr, "http://[::1]:8080/", "Port 8080"},
        {"http://[fd00::2]:8080/", nullptr, "http://[fd00::2]:8080/", "[fd00::2]:8080"},
        // Relative forms against the page shown: a query keeps path and fragment,
        // a path keeps query and fragment.
        {"?q=2", "http://localhost:8080/docs/page#part", "http://localhost:8080/docs/page?q=2#part", "Port 8080"},
        {"/other", "http://localhost:8080/docs?q=1#part", "http://localhost:8080/other?q=1#part", "Port 8080"},
        {"/", "https://example.com/a", "https://example.com/", "example.com"},
        // Unusable: blank, relative without base, no host, a bare IPv4 address
        // (read as a port of localhost), a port that is not a number or too large,
        // characters a URL cannot hold.
        {"", nullptr, nullptr, nullptr},
        {"   \t\n", nullptr, nullptr, nullptr},
        {"?q=1", nullptr, nullptr, nullptr},
        {"/path", nullptr, nullptr, nullptr},
        {"http:///path", nullptr, nullptr, nullptr},
        {"192.168.1.10", nullptr, nullptr, nullptr},
        {"99999999999", nullptr, nullptr, nullptr},
        {"localhost:80x", nullptr, nullptr, nullptr},
        {"exa mple.com", nullptr, nullptr, nullptr},
        {"/a b", "http://localhost:8080/", nullptr, nullptr},
        {"/a?b", "http://localhost:8080/", nullptr, nullptr},
        {"/a#b", "http://localhost:8080/", nullptr, nullptr},
        {"?a#b", "http://localhost:8080/", nullptr, nullptr},
        {"/%zz", "http://localhost:8080/", nullptr, nullptr},
        {"//", nullptr, nullptr, nullptr},
        // A digit of another script starts a port, which a URL cannot hold.
        {"\u0663\u0660\u0660\u0660", nullptr, nullptr, nullptr},
    };
    for (const TypedCase& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        std::optional<URL> base;
        if (c.base) {
            base = url(c.base);
        }
        auto parsed = parseAddress(c.typed, base);
        if (!c.url) {
            EXPECT_FALSE(parsed.has_value()) << parsed->url.absoluteString();
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->url.absoluteString(), c.url);
        EXPECT_EQ(parsed->displayString, c.display);
    }
}

TEST(AddressParsingTest, DisplayAndEditableTextsOfRemoteURLs) {
    struct Case {
        const char* url;
        const char* display;
        const char* editable;
    };
    const Case cases[] = {
        {"http://localhost:8080/", "Port 8080", "localhost:8080/"},
        {"HTTP://localhost:8080/a", "Port 8080", "localhost:8080/a"},
        {"http://localhost/", "localhost", "localhost/"},
        {"http://127.0.0.1/", "127.0.0.1", "127.0.0.1/"},
        {"http://127.0.0.9:81/", "Port 81", "127.0.0.9:81/"},
        {"http://127.0.0.9/", "127.0.0.9", "127.0.0.9/"},
        // Not loopback: only looks like it.
        {"http://127.0.0.1.example.com:81/", "127.0.0.1.example.com:81", "127.0.0.1.example.com:81/"},
        {"https://example.com/", "example.com", "https://example.com/"},
        {"https://example.com:8443/x", "example.com:8443", "https://example.com:8443/x"},
        {"file:///srv/a", "file:///srv/a", "file:///srv/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(displayString(url(c.url)), c.display);
        EXPECT_EQ(editableAddressText(url(c.url)), c.editable);
    }
}

TEST(AddressParsingTest, LoopbackHostsAndDefaultPorts) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "127.255.255.254", "::1"}) {
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    }
    for (const char* host : {"127.0.0.1.evil.example", "127.", "128.0.0.1", "10.0.0.1", "::2", "example.com", "",
                             "localhost.example"}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
    EXPECT_EQ(effectivePort(url("https://example.com/")), 443);
    EXPECT_EQ(effectivePort(url("HTTPS://example.com/")), 443);
    EXPECT_EQ(effectivePort(url("http://example.com/")), 80);
    EXPECT_EQ(effectivePort(url("//example.com/")), 80);
    EXPECT_EQ(effectivePort(url("https://example.com:8443/")), 8443);
}
