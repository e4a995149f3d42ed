// The proxy's request heads: the forms it accepts, the origin and token it
// takes out of them, the head it sends onward, and the heads it refuses.

#include "services/networkproxy/RequestParser.h"

#include <gtest/gtest.h>

using namespace wendar;

namespace {

struct Case {
    const char* name;
    std::string head;
    // Expected result; nullopt for a refused head.
    std::optional<ParsedRequest> expected;
};

ParsedRequest parsed(std::string rewritten, std::string scheme, std::string host, std::uint16_t port,
                     std::optional<std::string> token = "t") {
    return ParsedRequest{std::move(rewritten), std::move(scheme), std::move(host), port, std::move(token)};
}

const std::string token = "x-kestro-proxy-token: t\r\n";

} // namespace

TEST(RequestParserTest, FormsAndRefusals) {
    const Case cases[] = {
        {"absolute target: path and query onward, Host replaced in place",
         "GET http://Dev.Box:8080/a/b/?x=1 HTTP/1.1\r\nHost: other\r\nAccept: */*\r\n" + token + "\r\n",
         parsed("GET /a/b/?x=1 HTTP/1.1\r\nHost: Dev.Box:8080\r\nAccept: */*\r\n\r\n", "http", "Dev.Box", 8080)},
        {"absolute target without path and without headers gets / and a Host header",
         "GET http://h HTTP/1.1\r\n\r\n", parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80, std::nullopt)},
        {"default port 80 leaves the port out of Host",
         "GET http://h:80/ HTTP/1.1\r\n" + token + "\r\n", parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80)},
        {"port 443 with http stays in Host",
         "GET http://h:443/ HTTP/1.1\r\n" + token + "\r\n", parsed("GET / HTTP/1.1\r\nHost: h:443\r\n\r\n", "http", "h", 443)},
        {"scheme in capitals is lower-cased; https defaults to 443",
         "GET HTTPS://h/x HTTP/1.1\r\n" + token + "\r\n", parsed("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", "https", "h", 443)},
        {"an empty query adds no question mark; a fragment is dropped",
         "GET http://h/p?#frag HTTP/1.1\r\n" + token + "\r\n", parsed("GET /p HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80)},
        {"escapes and a trailing slash stay as written",
         "GET http://h/a%20b/ HTTP/1.1\r\n" + token + "\r\n",
         parsed("GET /a%20b/ HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80)},
        {"a target without scheme but with a host counts as http",
         "GET //h:81/x HTTP/1.1\r\n" + token + "\r\n", parsed("GET /x HTTP/1.1\r\nHost: h:81\r\n\r\n", "http", "h", 81)},
        {"the first host header keeps its name and gets the value; a second one passes",
         "GET http://h:81/ HTTP/1.1\r\nHOST: a\r\nHost: b\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHOST: h:81\r\nHost: b\r\n\r\n", "http", "h", 81)},
        {"IPv6 literal in an absolute target",
         "GET http://[::1]:8080/ HTTP/1.1\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "http", "::1", 8080)},
        {"origin form: request line and Host header pass unchanged",
         "GET /x HTTP/1.1\r\nhost: h:8081\r\n" + token + "\r\n",
         parsed("GET /x HTTP/1.1\r\nhost: h:8081\r\n\r\n", "http", "h", 8081)},
        {"origin form: IPv6 literal in Host is split after its bracket",
         "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n" + token + "\r\n",
         parsed("GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "http", "::1", 8080)},
        {"origin form: IPv6 literal without port",
         "GET /x HTTP/1.1\r\nHost: [fe80::1]\r\n" + token + "\r\n",
         parsed("GET /x HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n", "http", "fe80::1", 80)},
        {"Host without port", "GET / HTTP/1.1\r\nHost: h\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80)},
        {"Host with a colon and nothing after it", "GET / HTTP/1.1\r\nHost: h:\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h:\r\n\r\n", "http", "h", 80)},
        {"Host with letters for a port", "GET / HTTP/1.1\r\nHost: h:ab\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h:ab\r\n\r\n", "http", "h", 80)},
        {"Host with a plus sign", "GET / HTTP/1.1\r\nHost: h:+81\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h:+81\r\n\r\n", "http", "h", 81)},
        {"an asterisk target takes the origin form", "OPTIONS * HTTP/1.1\r\nHost: h:82\r\n" + token + "\r\n",
         parsed("OPTIONS * HTTP/1.1\r\nHost: h:82\r\n\r\n", "http", "h", 82)},
        {"spaces around the request line's pieces and around names and values are dropped",
         "  GET   /x   HTTP/1.1  \r\n Host :  h:83 \t\r\n" + token + "\r\n",
         parsed("GET /x HTTP/1.1\r\nHost: h:83\r\n\r\n", "http", "h", 83)},
        {"the last token header wins, and no token header is forwarded",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Kestro-Proxy-Token: a\r\nx-KESTRO-proxy-TOKEN: b\r\n\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80, "b")},
        {"an empty token header value is an empty token",
         "GET / HTTP/1.1\r\nHost: h\r\nx-kestro-proxy-token:\r\n\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80, "")},
        {"a line without a colon after the empty line is ignored",
         "GET / HTTP/1.1\r\nHost: h\r\n" + token + "\r\nnot a header\r\n\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", 80)},
        {"further colons belong to the value", "GET / HTTP/1.1\r\nHost: h\r\nX-Time: 12:30:00\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHost: h\r\nX-Time: 12:30:00\r\n\r\n", "http", "h", 80)},

        {"Host port 70000", "GET / HTTP/1.1\r\nHost: h:70000\r\n\r\n", std::nullopt},
        {"Host port -1", "GET / HTTP/1.1\r\nHost: h:-1\r\n\r\n", std::nullopt},
        {"absolute target port 70000", "GET http://h:70000/ HTTP/1.1\r\n\r\n", std::nullopt},
        {"origin form without Host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
        {"request line of two pieces", "GET /x\r\nHost: h\r\n\r\n", std::nullopt},
        {"request line of four pieces", "GET /x HTTP/1.1 extra\r\nHost: h\r\n\r\n", std::nullopt},
        {"header line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nnot a header\r\n\r\n", std::nullopt},
        {"bytes that are not UTF-8", "GET / HTTP/1.1\r\nHost: h\r\nX-Name: \xff\xfe\r\n\r\n", std::nullopt},
        {"an unclosed IPv6 bracket in Host", "GET / HTTP/1.1\r\nHost: [::1:80\r\n\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestParser::parseRequestHead(c.head), c.expected);
    }
}

TEST(RequestParserTest, HostHeaderValues) {
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 80, "http"), "h");
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 443, "http"), "h:443");
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 443, "https"), "h");
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 8080, "http"), "h:8080");
    EXPECT_EQ(RequestParser::hostHeaderValue("::1", 8080, "http"), "[::1]:8080");
}
