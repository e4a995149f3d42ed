// The proxy's request heads: the forms it accepts, the origin and token it
// takes out of them, the head it sends onward, and the heads it refuses.

#include "services/networkproxy/RequestParser.h"

#include <gtest/gtest.h>

using namespace wendar;

namespace {

// One row of the table: a label shown when the row fails, the raw head given to the parser, and
// the result it must return.
struct Case {
    const char* name;
    std::string head;
    // Expected result; nullopt for a refused head.
    std::optional<ParsedRequest> expected;
};

// Builds an expected result from the head sent onward, scheme, host, port and token. The token
// defaults to "t", which is the value the token constant carries, so rows that append that
// constant need not repeat it. Body fields are set separately with withBody.
ParsedRequest parsed(std::string rewritten, std::string scheme, std::string host, std::uint16_t port,
                     std::optional<std::string> token = "t") {
    return ParsedRequest{std::move(rewritten), std::move(scheme), std::move(host), port, std::move(token)};
}

// Takes the request by value and returns the copy with its framing, length and upgrade flag set.
// The length defaults to 0, as for a chunked body.
ParsedRequest withBody(ParsedRequest request, RequestBodyFraming framing, std::uint64_t length = 0,
                       bool upgrade = false) {
    request.bodyFraming = framing;
    request.bodyLength = length;
    request.upgrade = upgrade;
    return request;
}

// A lower-case token header carrying "t". Appending it and then "\r\n" ends a head; no expected
// head sent onward contains it, which checks that the parser removes the token.
const std::string token = "x-kestro-proxy-token: t\r\n";

} // namespace

namespace wendar {
// GoogleTest finds this PrintTo by argument-dependent lookup in ParsedRequest's namespace and uses
// it in EXPECT_EQ failure messages. The token goes through PrintToString, so nullopt and an empty
// token print differently. The body framing prints as its underlying integer.
void PrintTo(const ParsedRequest& request, std::ostream* out) {
    *out << ::testing::PrintToString(request.rewrittenHeader) << " " << request.originScheme << "://"
         << request.originHost << ":" << request.originPort << " token "
         << ::testing::PrintToString(request.proxyToken) << " body " << int(request.bodyFraming) << "/"
         << request.bodyLength << (request.upgrade ? " upgrade" : "");
}
} // namespace wendar

// Each row runs parseRequestHead once and compares the optional result as a whole. The rows up to
// "further colons belong to the value" must be accepted, and the rows after them refused.
TEST(RequestParserTest, FormsAndRefusals) {
    // For example, in the first row the host "Dev.Box" becomes "dev.box" and the port 8080, not
    // the http default, stays in the new Host value "dev.box:8080". That value replaces "other" in
    // the Host header's own place, before Accept, and the request line keeps only "/a/b/?x=1". The
    // rows accepting "h:ab" with port 80 and "h:+81" with 81, while "h:70000" and "h:-1" are
    // refused, fix how a Host port is read. The NUL row passes an explicit length to std::string
    // so that the embedded NUL is kept.
    const Case cases[] = {
        {"absolute target: path and query onward, Host replaced in place",
         "GET http://Dev.Box:8080/a/b/?x=1 HTTP/1.1\r\nHost: other\r\nAccept: */*\r\n" + token + "\r\n",
         parsed("GET /a/b/?x=1 HTTP/1.1\r\nHost: dev.box:8080\r\nAccept: */*\r\n\r\n", "http", "dev.box", 8080)},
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
        {"a path that starts with two slashes is a path of the Host header's origin",
         "GET //h:81/x HTTP/1.1\r\nHost: a\r\n" + token + "\r\n",
         parsed("GET //h:81/x HTTP/1.1\r\nHost: a\r\n\r\n", "http", "a", 80)},
        {"an absolute target whose path starts with two slashes stays absolute",
         "GET http://h:81//b/x HTTP/1.1\r\n" + token + "\r\n",
         parsed("GET http://h:81//b/x HTTP/1.1\r\nHost: h:81\r\n\r\n", "http", "h", 81)},
        {"the host header keeps its name and gets the value",
         "GET http://H:81/ HTTP/1.1\r\nHOST: a\r\n" + token + "\r\n",
         parsed("GET / HTTP/1.1\r\nHOST: h:81\r\n\r\n", "http", "h", 81)},
        {"a body of a length; an Upgrade header that Connection does not name asks for no switch",
         "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nUpgrade: websocket\r\n\r\n",
         withBody(parsed("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\nUpgrade: websocket\r\n\r\n", "http",
                         "h", 80, std::nullopt),
                  RequestBodyFraming::length, 12, false)},
        {"a protocol switch: Upgrade, and upgrade among the Connection options",
         "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, UPGRADE\r\n\r\n",
         withBody(parsed("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, UPGRADE\r\n\r\n",
                         "http", "h", 80, std::nullopt),
                  RequestBodyFraming::none, 0, true)},
        {"Connection: upgrade without an Upgrade header asks for no switch",
         "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\n\r\n",
         parsed("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\n\r\n", "http", "h", 80, std::nullopt)},
        {"a chunked body", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n",
         withBody(parsed("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", "http", "h", 80,
                         std::nullopt),
                  RequestBodyFraming::chunked)},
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
         "  GET   /x   HTTP/1.1  \r\nHost :  h:83 \t\r\n" + token + "\r\n",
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
        {"a name in brackets", "GET / HTTP/1.1\r\nHost: [h]\r\n\r\n", std::nullopt},
        {"two host headers", "GET http://h/ HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", std::nullopt},
        {"a header line that starts with white space", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", std::nullopt},
        {"a folded line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\tHost: b\r\n\r\n", std::nullopt},
        {"a bare LF", "GET / HTTP/1.1\r\nHost: h\nX-A: 1\r\n\r\n", std::nullopt},
        {"a lone CR", "GET / HTTP/1.1\r\nHost: h\rX-A: 1\r\n\r\n", std::nullopt},
        {"a NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: \0\r\n\r\n", 36), std::nullopt},
        {"a header name with a space inside", "GET / HTTP/1.1\r\nHost: h\r\nX A: 1\r\n\r\n", std::nullopt},
        {"a non-ASCII host", "GET / HTTP/1.1\r\nHost: \u212Aestro.test\r\n\r\n", std::nullopt},
        {"a non-ASCII host in an absolute target", "GET http://\u212Aestro.test/ HTTP/1.1\r\n\r\n", std::nullopt},
        {"a percent-encoded host", "GET http://%6b.test/ HTTP/1.1\r\n\r\n", std::nullopt},
        {"braces in an absolute target", "GET http://b/{x} HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"a bad escape in an absolute target", "GET http://b/%zz HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"a backslash in an absolute target", "GET http://b\\@a/ HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"CONNECT names no path", "CONNECT b:443 HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"a target that is neither a path nor a URI", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"a version that is no HTTP version", "GET / HTTP/1.1x\r\nHost: a\r\n\r\n", std::nullopt},
        {"Content-Length with Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        {"two Content-Length headers", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
         std::nullopt},
        {"a Content-Length that is no number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", std::nullopt},
        {"a transfer coding other than chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the row's name to any failure in this iteration; EXPECT_EQ does not
        // stop the loop, so every failing row is reported.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RequestParser::parseRequestHead(c.head), c.expected);
    }
}

TEST(RequestParserTest, HostHeaderValues) {
    // With http the default port 80 is left out of the value.
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 80, "http"), "h");
    // 443 is kept with http because only the scheme's own default is dropped.
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 443, "http"), "h:443");
    // With https, 443 is the default and is dropped.
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 443, "https"), "h");
    EXPECT_EQ(RequestParser::hostHeaderValue("h", 8080, "http"), "h:8080");
    // An IPv6 literal is bracketed before the port is added, so "::1" with 8080 gives
    // "[::1]:8080".
    EXPECT_EQ(RequestParser::hostHeaderValue("::1", 8080, "http"), "[::1]:8080");
}
