// Fuzz target for the proxy's reading of a client's byte stream: whatever a
// client sends, what is checked is what is sent. The stream is read into
// requests as the proxy reads it; the bytes that would go to the origin are
// read again the same way, and must give the same requests, in the same
// order, with the same origins and bodies, without a token, and without a
// head that this reader or an origin could take differently.
#include "platform/values/UnicodeText.h"
#include "services/networkproxy/RequestParser.h"
#include "services/networkproxy/RequestStream.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace wendar;

namespace {

[[noreturn]] void fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "RequestHeadFuzz: %s\ninput:", what);
    for (unsigned char c : input) {
        std::fprintf(stderr, " %02x", c);
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

struct Reading {
    std::vector<ParsedRequest> requests;
    std::string sent;
    bool refused = false;
};

// Reads the pieces one after another as the proxy would, accepting every
// head that parses as http.
Reading readStream(const std::vector<std::string_view>& pieces) {
    Reading reading;
    RequestStream stream;
    for (std::string_view input : pieces) {
        while (!reading.refused) {
            RequestStream::Event event = stream.consume(input, reading.sent);
            if (event == RequestStream::Event::needMore) {
                break;
            }
            if (event == RequestStream::Event::awaitingSwitch) {
                // The origin declines: what follows must read as requests.
                stream.protocolNotSwitched();
                continue;
            }
            std::optional<ParsedRequest> parsed;
            if (event == RequestStream::Event::head) {
                parsed = RequestParser::parseRequestHead(stream.head());
            }
            if (!parsed || parsed->originScheme != "http") {
                reading.refused = true;
                break;
            }
            stream.accept(*parsed, reading.sent);
            reading.requests.push_back(*parsed);
        }
    }
    return reading;
}

std::string_view targetOf(std::string_view head) {
    size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// The origin that the Host header of a head names, read on its own.
std::optional<ParsedRequest> originOfHostHeader(const std::string& head) {
    size_t at = 0;
    std::string value;
    int count = 0;
    for (size_t line = head.find("\r\n") + 2; line < head.size() && head.compare(line, 2, "\r\n") != 0;) {
        size_t end = head.find("\r\n", line);
        std::string text = head.substr(line, end - line);
        if (size_t colon = text.find(':'); colon != std::string::npos &&
                                           asciiLowercased(text.substr(0, colon)) == "host") {
            ++count;
            value = text.substr(colon + 2);
            at = line;
        }
        line = end + 2;
    }
    (void)at;
    if (count != 1) {
        return std::nullopt;
    }
    return RequestParser::parseRequestHead("GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string_view all(input);
    Reading whole = readStream({all});
    // Pieces of any size read the same as the whole.
    size_t split = size == 0 ? 0 : data[0] % (size + 1);
    Reading pieces = readStream({all.substr(0, split), all.substr(split)});
    if (pieces.sent != whole.sent || pieces.requests != whole.requests || pieces.refused != whole.refused) {
        fail("reading in two pieces differs from reading at once", input);
    }

    for (const ParsedRequest& request : whole.requests) {
        if (!RequestParser::isPlainHost(request.originHost) ||
            request.originHost != RequestParser::normalizedHost(request.originHost)) {
            fail("an origin host that is not plain, lower-case ASCII", input);
        }
        std::optional<ParsedRequest> named = originOfHostHeader(request.rewrittenHeader);
        if (!named || named->originHost != request.originHost || named->originPort != request.originPort) {
            fail("the Host header sent names another origin than the one checked", input);
        }
        std::string_view target = targetOf(request.rewrittenHeader);
        if (target.substr(0, 2) == "//" && input.find(std::string(" ") + std::string(target) + " ") == std::string::npos) {
            fail("a target was rewritten into one that starts with //", input);
        }
    }

    // What the origin receives reads as the same requests, each head as it
    // was sent, without a token, with nothing left over or refused.
    Reading atOrigin = readStream({whole.sent});
    if (atOrigin.refused) {
        fail("the origin receives bytes that do not read as requests", input);
    }
    if (atOrigin.sent != whole.sent) {
        fail("what was sent does not read back unchanged", input);
    }
    if (atOrigin.requests.size() != whole.requests.size()) {
        fail("the origin sees another number of requests than were checked", input);
    }
    for (size_t i = 0; i < whole.requests.size(); ++i) {
        const ParsedRequest& checked = whole.requests[i];
        const ParsedRequest& received = atOrigin.requests[i];
        if (received.proxyToken) {
            fail("a token reaches the origin", input);
        }
        if (received.rewrittenHeader != checked.rewrittenHeader) {
            fail("a head sent is read into another head", input);
        }
        if (received.originScheme != checked.originScheme || received.originHost != checked.originHost ||
            received.originPort != checked.originPort) {
            fail("the origin reads another origin than the one checked", input);
        }
        if (received.bodyFraming != checked.bodyFraming || received.bodyLength != checked.bodyLength ||
            received.upgrade != checked.upgrade) {
            fail("the origin reads another body than the one checked", input);
        }
    }
    return 0;
}

// The driver's mutation seeds: heads and streams of the kinds a client sends,
// including the ones that have been refused.
const std::vector<std::vector<uint8_t>>& fuzzSeedPayloads() {
    static const std::vector<std::vector<uint8_t>> seeds = [] {
        const char* texts[] = {
            "GET http://a:81/x?y=1 HTTP/1.1\r\nHost: b\r\nx-kestro-proxy-token: t\r\n\r\n",
            "GET /x HTTP/1.1\r\nHost: a:81\r\nx-kestro-proxy-token: t\r\n\r\nGET /y HTTP/1.1\r\nHost: a:81\r\n"
            "X-Kestro-Proxy-Token: t\r\n\r\n",
            "GET //foo/bar HTTP/1.1\r\nHost: a\r\n\r\n",
            "GET http://a//b/c HTTP/1.1\r\n\r\n",
            "GET http://[::1]:8080/ HTTP/1.1\r\nHost: [::1]\r\n\r\n",
            "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\nHost: a\r\n\r\n",
            "POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\n"
            "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
            "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello",
            "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
            "GET / HTTP/1.1\r\nX: 1\r\n Host: b\r\nHost: a\r\n\r\n",
            "GET / HTTP/1.1\r\nHost: a\r\nX: 1\nHost: b\r\n\r\n",
            "CONNECT b:443 HTTP/1.1\r\nHost: a\r\n\r\n",
            "GET http://b/{x} HTTP/1.1\r\nHost: a\r\n\r\n",
            "GET http://b/%zz HTTP/1.1\r\nHost: a\r\n\r\n",
            "GET http://user@b:80/?q#f HTTP/1.1\r\nHost: a\r\n\r\n",
            "GET / HTTP/1.1\r\nHost: \xe2\x84\xaa" "estro.test\r\n\r\n",
            "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
            "OPTIONS * HTTP/1.1\r\nHost: a:+81\r\n\r\n",
        };
        std::vector<std::vector<uint8_t>> result;
        for (const char* text : texts) {
            std::string bytes(text);
            result.emplace_back(bytes.begin(), bytes.end());
        }
        return result;
    }();
    return seeds;
}

extern const uint8_t fuzzFirstType = 'G';
extern const uint8_t fuzzTypeCount = 1;
