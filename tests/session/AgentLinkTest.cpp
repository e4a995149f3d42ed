/*
 * Tests AgentLink, which reads the agent's channel: a 4-byte big-endian protocol version first,
 * then lines sent to a handler chosen by their first word. RecordingLink records the header
 * verdicts, the dispatched lines and the log lines, in the order the link reports them. Each test
 * calls open before receive. The tests cover how bytes are split across reads, what each version
 * verdict allows, what close and a second open reset, overlong lines, how lines are trimmed and
 * dispatched, and the stop token of each channel.
 */
#include "app/session/AgentLink.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace wendar;

namespace {

// Big-endian, most significant byte first. For example, version 2 is the bytes 0, 0, 0, 2.
std::string versionHeader(uint32_t version) {
    return {char(version >> 24), char(version >> 16), char(version >> 8), char(version)};
}

// A link whose handlers record what reaches them, in order.
struct RecordingLink {
    std::vector<std::string> logLines;
    std::vector<std::string> headers; // "current 2"
    std::vector<std::string> lines;   // "STATE: STATE web RUNNING"
    // Declared after the vectors, and built from handlers() that capture this, so every handler
    // writes into this object's fields.
    AgentLink link{handlers()};

    AgentLink::Handlers handlers() {
        AgentLink::Handlers handlers;
        handlers.log = [this](const std::string& line) { logLines.push_back(line); };
        handlers.header = [this](AgentLink::Header header, uint32_t version) {
            // Indexed by the Header value, so the order must match the enum: current, older,
            // newer, garbage.
            const char* names[] = {"current", "older", "newer", "garbage"};
            headers.push_back(std::string(names[int(header)]) + " " + std::to_string(version));
        };
        for (const char* keyword : {"STATE", "LOGS", "LOGS_APPEND", "AGENT_VERSION"}) {
            // Each handler gets the whole line, keyword included, and records it as "KEYWORD:
            // line".
            handlers.lines[keyword] = [this, keyword](const std::string& line) {
                lines.push_back(std::string(keyword) + ": " + line);
            };
        }
        return handlers;
    }
    void receive(std::string_view bytes) {
        link.receive(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
};

} // namespace

// The expected lines and log must come out the same for every split of the stream, from one read
// up to one byte per read.
TEST(AgentLink, LinesAreTheSameHoweverTheBytesAreSplit) {
    // "é" is two bytes: one chunking splits it between two reads.
    const std::string stream =
        versionHeader(2) + "STATE web RUNNING pid=7\nLOGS api TRUNCATED=0 DATA=\nSTATE caf\xC3\xA9 STOPPED\n";
    const std::vector<std::string> expected = {
        "STATE: STATE web RUNNING pid=7",
        "LOGS: LOGS api TRUNCATED=0 DATA=", "STATE: STATE caf\xC3\xA9 STOPPED"};
    struct Case {
        const char* name;
        std::vector<size_t> cuts; // offsets where one read ends and the next begins
    };
    const size_t firstLineFeed = stream.find('\n');
    // One past the first byte of "é", so this cut leaves its second byte for the next read.
    const size_t splitCharacter = stream.find('\xC3') + 1;
    const Case cases[] = {
        {"everything in one read", {}},
        {"the header alone, then several lines in one read", {4}},
        {"the header split, its rest with the first line", {3}},
        {"a line split across reads", {4, 12, 20}},
        {"a read that ends on a line feed", {firstLineFeed + 1}},
        {"a character split across reads", {splitCharacter}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    Case byteByByte{"one byte per read", {}};
    // A cut at every offset from 1 to size minus 1 gives one byte per read. The last byte is sent
    // after the loop.
    for (size_t offset = 1; offset < stream.size(); ++offset) {
        byteByByte.cuts.push_back(offset);
    }
    all.push_back(byteByByte);
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        RecordingLink recording;
        recording.link.open();
        size_t from = 0;
        for (size_t cut : c.cuts) {
            recording.receive(std::string_view(stream).substr(from, cut - from));
            from = cut;
        }
        // Sends whatever follows the last cut, which is the whole stream when there are no cuts.
        recording.receive(std::string_view(stream).substr(from));
        EXPECT_EQ(recording.headers, (std::vector<std::string>{"current 2"}));
        EXPECT_EQ(recording.lines, expected);
        EXPECT_EQ(recording.logLines, (std::vector<std::string>{"kestroagent protocol version 2"}));
        EXPECT_TRUE(recording.link.headerAccepted());
    }
}

// An older version is accepted and its lines are read, while an auto-update is logged. A newer
// version reads no lines. For "STAT", the four bytes read big-endian give 0x53544154 = 1398030676,
// which is judged garbage. On the second receive, the same number is judged again rather than
// reading "AGEN" as a header.
TEST(AgentLink, TheHeaderDecidesWhetherLinesAreRead) {
    struct Case {
        const char* name;
        std::string header;
        std::vector<std::string> headers;
        bool linesRead;
        std::vector<std::string> logLines;
    };
    const Case cases[] = {
        {"the supported protocol", versionHeader(2), {"current 2"}, true, {"kestroagent protocol version 2"}},
        {"an older protocol",
         versionHeader(1),
         {"older 1"},
         true,
         {"kestroagent protocol version 1",
          "kestroagent protocol version 1 is older than 2, triggering auto-update"}},
        {"a newer protocol",
         versionHeader(3),
         {"newer 3"},
         false,
         {"kestroagent protocol version 3", "kestroagent version 3 is newer than supported (2)"}},
        // Text where the header should be ("STAT"); a later chunk of the channel is judged again.
        {"text instead of a header",
         "STAT",
         {"garbage 1398030676", "garbage 1398030676"},
         false,
         {"kestroagent protocol version 1398030676",
          "kestroagent protocol version 1398030676 appears to be garbage data, triggering auto-update",
          "kestroagent protocol version 1398030676",
          "kestroagent protocol version 1398030676 appears to be garbage data, triggering auto-update"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLink recording;
        recording.link.open();
        recording.receive(c.header + "STATE web RUNNING\n");
        recording.receive("AGENT_VERSION 2\n");
        EXPECT_EQ(recording.headers, c.headers);
        EXPECT_EQ(recording.logLines, c.logLines);
        EXPECT_EQ(recording.link.headerAccepted(), c.linesRead);
        if (c.linesRead) {
            EXPECT_EQ(recording.lines, (std::vector<std::string>{"STATE: STATE web RUNNING",
                                                                 "AGENT_VERSION: AGENT_VERSION 2"}));
        } else {
            EXPECT_TRUE(recording.lines.empty());
        }
    }
}

// The newer verdict outlasts close, and bytes after close are neither a header nor lines. Only the
// next open clears the verdict.
TEST(AgentLink, AnAgentOfANewerProtocolIsNotReadUntilTheNextChannel) {
    RecordingLink recording;
    recording.link.open();
    recording.receive(versionHeader(3));
    EXPECT_TRUE(recording.link.speaksNewerProtocol());
    // Given up by the session; still nothing of it is read, not even as a new header.
    recording.link.close();
    EXPECT_TRUE(recording.link.speaksNewerProtocol());
    recording.receive(versionHeader(2) + "STATE web RUNNING\n");
    EXPECT_EQ(recording.headers, (std::vector<std::string>{"newer 3"}));
    EXPECT_TRUE(recording.lines.empty());

    recording.link.open();
    EXPECT_FALSE(recording.link.speaksNewerProtocol());
    recording.receive(versionHeader(2) + "STATE web RUNNING\n");
    EXPECT_EQ(recording.lines, (std::vector<std::string>{"STATE: STATE web RUNNING"}));
}

// Both kinds of late bytes are ignored after close, and the partial "STATE web RUN" is discarded.
// After reopening, "NING" can never finish the old line. In the first case those four bytes are
// read as a garbage header, so no line is read. In the second case a real header comes first,
// "NING" becomes a line of its own, and only "STATE api STOPPED" reaches a handler.
TEST(AgentLink, BytesAfterTheChannelEndedAreDroppedUntilTheNextOpenAndNeverJoinTheOldLine) {
    const std::string after[] = {"NING\nSTATE api STOPPED\n", versionHeader(2) + "NING\nSTATE api STOPPED\n"};
    for (const std::string& late : after) {
        SCOPED_TRACE(late);
        RecordingLink recording;
        recording.link.open();
        recording.receive(versionHeader(2) + "STATE web RUN");
        recording.link.close();
        EXPECT_FALSE(recording.link.isOpen());
        EXPECT_FALSE(recording.link.headerAccepted());
        // The old agent's late bytes: neither a header nor a line.
        recording.receive(late);
        EXPECT_EQ(recording.headers, std::vector<std::string>{"current 2"});
        EXPECT_TRUE(recording.lines.empty());
        EXPECT_EQ(recording.logLines, std::vector<std::string>{"kestroagent protocol version 2"});
        // The next channel starts with its own header.
        recording.link.open();
        recording.receive(late);
        EXPECT_EQ(recording.headers.size(), 2u);
        EXPECT_EQ(recording.lines, late.starts_with("NING")
                                       ? std::vector<std::string>{}
                                       : std::vector<std::string>{"STATE: STATE api STOPPED"});
    }
}

// A second open also discards the unfinished line of the first channel.
TEST(AgentLink, ANewChannelStartsFreshEvenWithoutAClose) {
    RecordingLink recording;
    recording.link.open();
    recording.receive(versionHeader(2) + "STATE web RUN");
    recording.link.open();
    recording.receive(versionHeader(2) + "STATE api STOPPED\n");
    EXPECT_EQ(recording.lines, (std::vector<std::string>{"STATE: STATE api STOPPED"}));
}

// Pieces of 1 MiB are sent until more than maximumLineBytes have been sent after "STATE long ".
// The drop is logged at that point, and the rest of the line up to its line feed is discarded too.
// The line after it is read whether its line feed comes in the same read as the tail or in a later
// one. Only the version line and one drop message are logged.
TEST(AgentLink, AnOverlongLineIsDroppedAndTheLinesAfterItAreRead) {
    const size_t limit = AgentLink::maximumLineBytes;
    const std::string piece(1u << 20, 'x');
    struct Case {
        const char* name;
        bool endsInTheSameRead; // the line feed after the long line comes with its last bytes
    };
    for (const Case& c :
         {Case{"its end in a later read", false}, Case{"its end with its last bytes", true}}) {
        SCOPED_TRACE(c.name);
        RecordingLink recording;
        recording.link.open();
        recording.receive(versionHeader(2) + "STATE before RUNNING\nSTATE long ");
        size_t sent = 0;
        while (sent <= limit) {
            recording.receive(piece);
            sent += piece.size();
        }
        EXPECT_EQ(recording.logLines.back(),
                  "Dropped a kestroagent line longer than " + std::to_string(limit) + " bytes");
        if (c.endsInTheSameRead) {
            recording.receive(piece + "\nSTATE after STOPPED\n");
        } else {
            recording.receive(piece);
            recording.receive("tail\nSTATE after STOPPED\n");
        }
        EXPECT_EQ(recording.lines,
                  (std::vector<std::string>{"STATE: STATE before RUNNING", "STATE: STATE after STOPPED"}));
        // Dropped once, logged once.
        EXPECT_EQ(recording.logLines.size(), 2u);
    }
}

TEST(AgentLink, LinesGoToTheHandlerOfTheirFirstWord) {
    RecordingLink recording;
    recording.link.open();
    recording.receive(versionHeader(2));
    // The keyword must be a whole first word followed by arguments. Spaces and a carriage return
    // are trimmed, and an empty line is skipped without a log. A keyword alone and an unknown word
    // are each logged as unrecognized, and bytes that are not UTF-8 are logged separately.
    recording.receive("LOGS_APPEND web DATA=eA==\n"        // not the LOGS handler
                      "  LOGS web TRUNCATED=1 DATA=  \r\n" // trimmed
                      "\n"                                 // empty: ignored
                      "STATE\n"                            // a keyword without its arguments
                      "STATEX web RUNNING\n"               // only whole words
                      "\xFF\xFE\n"                         // not UTF-8
                      "AGENT_VERSION 2\n");
    EXPECT_EQ(recording.lines, (std::vector<std::string>{
                                   "LOGS_APPEND: LOGS_APPEND web DATA=eA==",
                                   "LOGS: LOGS web TRUNCATED=1 DATA=", "AGENT_VERSION: AGENT_VERSION 2"}));
    EXPECT_EQ(recording.logLines,
              (std::vector<std::string>{"kestroagent protocol version 2",
                                        "Unrecognized kestroagent message 'STATE'",
                                        "Unrecognized kestroagent message 'STATEX web RUNNING'",
                                        "Received non-UTF8 kestroagent data"}));
}

// Each open hands out a fresh token and stops the previous one. close stops the current one.
TEST(AgentLink, TheChannelStopTokenStopsWhenTheChannelEndsOrIsReplaced) {
    RecordingLink recording;
    recording.link.open();
    const std::stop_token first = recording.link.channelStopToken();
    EXPECT_FALSE(first.stop_requested());
    recording.link.open();
    EXPECT_TRUE(first.stop_requested());
    const std::stop_token second = recording.link.channelStopToken();
    EXPECT_FALSE(second.stop_requested());
    recording.link.close();
    EXPECT_TRUE(second.stop_requested());
}
