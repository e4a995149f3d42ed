/*
 * Checks the KestroSSH socket message codec byte for byte. Client messages must encode to fixed
 * big-endian payloads, server messages must decode from them, and every bad input must map to one
 * SocketError case. Payloads are written as hex text that hex() turns into bytes. encodeError and
 * decodeError pull out the error that an encode or decode throws so it can be compared with an
 * expected case. The last test runs the secret-buffer helpers over empty, reserved and filled
 * vectors.
 */
#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/KestroSSHMessageBytes.h"
#include "shared/sshprotocol/KestroSSHServerMessage.h"
#include "shared/sshprotocol/KestroSSHSocketMessageError.h"
#include "tests/support/ThrownError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wendar;
using wendar::test::thrownError;
using Client = KestroSSHClientMessage;
using Server = KestroSSHServerMessage;
using SocketError = KestroSSHSocketMessageError;

namespace {

// "03 00 00 00 07" -> bytes; spaces and '|' are separators.
std::vector<uint8_t> hex(const std::string& text) {
    // Only hex digits are kept, so spaces, '|' and any other character are dropped; a lone final
    // digit is ignored.
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Copies the characters as raw bytes, with no terminator, for the byte fields of messages.
std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string repeat(const std::string& piece, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i) {
        result += piece;
    }
    return result;
}

// Gives the SocketError that encoding throws; the text, naming the message's case, reports an
// encode that did not throw.
SocketError encodeError(const Client& message) {
    return thrownError([&] { message.encode(); }, SocketError::truncatedPayload(),
                       std::string("encoding ") + message.caseName() + " did not fail");
}

// Gives the SocketError that Server::decode throws, for comparison with an expected case.
SocketError decodeError(const std::vector<uint8_t>& payload) {
    return thrownError([&] { Server::decode(payload); }, SocketError::encodingFailure("none"),
                       "decoding did not fail");
}

} // namespace

TEST(KestroSSHSocketMessage, EncodesEveryClientMessageByteForByte) {
    struct Case {
        Client message;
        std::string payload;
    };
    // Worked layout for SetupPortForward{1, 0, "app", 3000}: type 01, then 1 and 0 as four bytes
    // each, a two-byte length 0003 with "app", and 3000 as 00000BB8, 18 bytes in all. An optional
    // field is a presence byte 00 or 01 followed by its value only when present, while an empty
    // byte field still writes its four-byte length.
    const std::vector<Case> cases = {
        {Client::Disconnect{7}, "03 00000007"},
        {Client::SetupPortForward{1, 0, "app", 3000}, "01 | 00 00 00 01 | 00 00 00 00 | 00 03 61 70 70 | 00 00 0B B8"},
        {Client::SetupPortForward{2, 8080, "", 80}, "01 00000002 00001F90 0000 00000050"},
        {Client::StopPortForward{9, -1}, "02 00000009 FFFFFFFF"},
        {Client::InitialPrivateKey{0xA1B2C3D4, "h", "u", 22, bytesOf("pk"), bytesOf("KEY"), "pp"},
         "04 A1B2C3D4 0001 68 01 0001 75 00000016 01 00000002 706B 00000003 4B4559 01 0002 7070"},
        {Client::InitialPrivateKey{1, "h", std::nullopt, 22, std::nullopt, {}, std::nullopt},
         "04 00000001 0001 68 00 00000016 00 00000000 00"},
        {Client::InitialPassword{3, "host", std::nullopt, 2222, "s3cr\xC3\xA9t"},
         "05 00000003 0004 686F7374 00 000008AE 0007 7333 6372 C3A9 74"},
        {Client::PassphraseResponse{5, std::nullopt}, "06 00000005 00"},
        {Client::PassphraseResponse{5, ""}, "06 00000005 01 0000"},
        {Client::KestroAgentData{{}}, "07 00 00 00 00"},
        {Client::KestroAgentData{{0x00, 0xFF, 0x0A}}, "07 00000003 00FF0A"},
        {Client::ExecuteCommand{4, "ls", std::nullopt}, "08 00000004 0002 6C73 00"},
        {Client::ExecuteCommand{4, "cat", std::vector<uint8_t>{0, 1, 0xFE}}, "08 00000004 0003 636174 01 00000003 0001FE"},
        {Client::ConnectKestroAgent{0xFFFFFFFF, "/tmp/a.sock"}, "09 FFFFFFFF 000B 2F746D702F612E736F636B"},
        {Client::Terminate{}, "0A"},
    };
    for (const auto& c : cases) {
        // Both sides are bytes after hex parsing, so the '|' and space layout of the expected text
        // does not matter.
        EXPECT_EQ(c.message.encode(), hex(c.payload)) << c.message.caseName() << " " << c.payload;
    }
    // The example frame length: the setupPortForward payload is 18 bytes.
    EXPECT_EQ(cases[1].message.encode().size(), 0x12u);
}

TEST(KestroSSHSocketMessage, StringLengthIsCountedInUtf8BytesAndLimited) {
    // 32767 two-byte characters plus 'a' give 65535 bytes, the most a two-byte length can count,
    // so the length at payload[5] and payload[6] is FF FF.
    const std::string longest = repeat("\xC3\xA9", 32767) + "a"; // 32768 characters, 65535 bytes
    auto payload = Client(Client::ConnectKestroAgent{1, longest}).encode();
    ASSERT_EQ(payload.size(), 1u + 4 + 2 + 65535);
    EXPECT_EQ(payload[5], 0xFF);
    EXPECT_EQ(payload[6], 0xFF);
    // 65535 single-byte characters fit as well, showing that the limit is on bytes, not
    // characters.
    EXPECT_EQ(Client(Client::ConnectKestroAgent{1, std::string(65535, 'x')}).encode().size(), 1u + 4 + 2 + 65535);

    // 65536 'x' and 32768 two-byte characters both need 65536 bytes and fail, and so does a
    // 70000-byte user in the optional field.
    const std::vector<std::pair<Client, std::string>> failures = {
        {Client::ConnectKestroAgent{1, std::string(65536, 'x')}, "String too long"},
        {Client::ConnectKestroAgent{1, repeat("\xC3\xA9", 32768)}, "String too long"}, // 32768 characters
        {Client::InitialPassword{1, "h", repeat("u", 70000), 22, "p"}, "String too long"},
        {Client::ConnectKestroAgent{1, "\xFF"}, "Invalid UTF-8 string"},
        {Client::ConnectKestroAgent{1, "\xC0\x80"}, "Invalid UTF-8 string"},     // overlong
        {Client::ConnectKestroAgent{1, "\xED\xA0\x80"}, "Invalid UTF-8 string"}, // surrogate
        {Client::ConnectKestroAgent{1, "\xF4\x90\x80\x80"}, "Invalid UTF-8 string"}, // above U+10FFFF
        {Client::ConnectKestroAgent{1, "ab\xE2\x82"}, "Invalid UTF-8 string"},   // cut short
        {Client::InitialPrivateKey{1, "h", "\x80", 22, std::nullopt, {}, std::nullopt}, "Invalid UTF-8 string"},
        {Client::PassphraseResponse{1, std::string("\xC3")}, "Invalid UTF-8 string"},
        {Client::SetupPortForward{1, 0, "h\xFE", 80}, "Invalid UTF-8 string"},
    };
    // Every case must fail as encodingFailure carrying exactly the listed text.
    for (const auto& [message, text] : failures) {
        EXPECT_EQ(encodeError(message), SocketError::encodingFailure(text)) << message.caseName();
    }
    // Valid three- and four-byte sequences mixed with ASCII must encode without error.
    const Client valid = Client::ConnectKestroAgent{1, "\xF0\x9F\x98\x80 \xE2\x82\xAC \xF4\x8F\xBF\xBF"};
    EXPECT_NO_THROW(valid.encode());
}

TEST(KestroSSHSocketMessage, DecodesEveryServerMessage) {
    struct Case {
        std::string payload;
        Server message;
    };
    // FFFFFFFF in a signed field such as the port or exit code decodes as -1. In
    // RequestPrivateKeyPassphrase a presence byte of 02 is still taken as present.
    const std::vector<Case> cases = {
        {"81 00000001 00000BB8", Server::SetupPortForwardSuccess{1, 3000}},
        {"81 00000001 FFFFFFFF", Server::SetupPortForwardSuccess{1, -1}},
        {"82 00000002 0004 62757379", Server::SetupPortForwardError{2, "busy"}},
        {"83 00000003", Server::StopPortForwardAck{3}},
        {"84 00000004", Server::DisconnectAck{4}},
        {"84 00000004 AABBCC", Server::DisconnectAck{4}}, // extra bytes are ignored
        {"85 FFFFFFFF", Server::InitialPrivateKeySuccess{0xFFFFFFFF}},
        {"86 00000006 0002 C3A9", Server::InitialPrivateKeyError{6, "\xC3\xA9"}},
        {"87 00000007", Server::InitialPasswordSuccess{7}},
        {"88 00000008 0000", Server::InitialPasswordError{8, ""}},
        {"89 00000009 0001 68 02 0001 75 00000016", Server::RequestPrivateKeyPassphrase{9, "h", "u", 22}},
        {"89 00000009 0001 68 01 0000 00000016", Server::RequestPrivateKeyPassphrase{9, "h", "", 22}},
        {"89 00000009 0001 68 00 00000016", Server::RequestPrivateKeyPassphrase{9, "h", std::nullopt, 22}},
        {"8A 00000000", Server::KestroAgentData{{}}},
        {"8A 00000002 00FF", Server::KestroAgentData{{0x00, 0xFF}}},
        {"8B 0000000B FFFFFFFF 00000002 6F6B 00000001 00",
         Server::ExecuteCommandSuccess{11, -1, bytesOf("ok"), {0x00}}},
        {"8B 0000000B 00000089 00000000 00000000", Server::ExecuteCommandSuccess{11, 137, {}, {}}},
        {"8C 0000000C 0003 6E6F21", Server::ExecuteCommandFailure{12, "no!"}},
        {"8D 0000000D", Server::ConnectKestroAgentSuccess{13}},
        {"8E 0000000E 0001 78", Server::ConnectKestroAgentFailure{14, "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Server::decode(hex(c.payload)), c.message) << c.payload;
        // The decoded message's type must be the payload's first byte.
        EXPECT_EQ(Server::decode(hex(c.payload)).type(), hex(c.payload)[0]);
    }
}

TEST(KestroSSHSocketMessage, RejectsUnknownTypesAndTruncatedPayloads) {
    // An empty payload reports type 0, and 01, a client type, is unknown to the server decoder.
    // Invalid UTF-8 and counts running past the end are both reported as truncatedPayload, not as
    // an encoding failure.
    const std::vector<std::pair<std::string, SocketError>> cases = {
        {"", SocketError::unknownMessageType(0)},
        {"80", SocketError::unknownMessageType(128)},
        {"8F", SocketError::unknownMessageType(143)},
        {"00 00000001", SocketError::unknownMessageType(0)},
        {"01 00000001", SocketError::unknownMessageType(1)}, // a client message type is not a server message
        {"FF", SocketError::unknownMessageType(255)},
        {"81 00000001 0BB8", SocketError::truncatedPayload()}, // id but two bytes of the port
        {"82 00000002 0002 C328", SocketError::truncatedPayload()}, // not UTF-8
        {"82 00000002 0002 ED A0", SocketError::truncatedPayload()},
        {"82 00000002 0005 6869", SocketError::truncatedPayload()}, // count beyond the end
        {"8A 00000003 0000", SocketError::truncatedPayload()},
        {"8A FFFFFFFF", SocketError::truncatedPayload()},
        {"89 00000009 0001 68 01", SocketError::truncatedPayload()}, // presence byte without its value
        {"89 00000009 0001 68 00", SocketError::truncatedPayload()},
        {"8B 0000000B 00000000 00000000", SocketError::truncatedPayload()}, // stderr missing
    };
    for (const auto& [payload, error] : cases) {
        EXPECT_EQ(decodeError(hex(payload)), error) << payload;
    }
}

TEST(KestroSSHSocketMessage, EveryShortenedServerPayloadIsTruncated) {
    // Each payload is complete and valid; every proper prefix of it must fail.
    const std::vector<std::string> payloads = {
        "81 00000001 00000BB8", "82 00000002 0004 62757379", "83 00000003", "84 00000004", "85 00000005",
        "86 00000006 0001 61", "87 00000007", "88 00000008 0001 61", "89 00000009 0001 68 01 0001 75 00000016",
        "8A 00000002 00FF", "8B 0000000B 00000001 00000001 61 00000001 62", "8C 0000000C 0001 61", "8D 0000000D",
        "8E 0000000E 0001 61"};
    for (const auto& text : payloads) {
        auto payload = hex(text);
        // The full payload must decode, so any failure in the loop comes only from the cut.
        ASSERT_NO_THROW(Server::decode(payload)) << text;
        // Length 0 is left out because an empty payload is reported as unknownMessageType(0), not
        // as truncated.
        for (size_t length = 1; length < payload.size(); ++length) {
            std::vector<uint8_t> shortened(payload.begin(), payload.begin() + length);
            EXPECT_EQ(decodeError(shortened), SocketError::truncatedPayload()) << text << " cut to " << length;
        }
    }
}

TEST(KestroSSHSocketMessage, ErrorsHaveTheirLoggedForm) {
    // text() is the form written to logs: the case name with its type number or quoted failure
    // text in parentheses.
    EXPECT_EQ(SocketError::unknownMessageType(143).text(), "unknownMessageType(143)");
    EXPECT_EQ(SocketError::unknownMessageType(0).text(), "unknownMessageType(0)");
    EXPECT_EQ(SocketError::encodingFailure("String too long").text(), "encodingFailure(\"String too long\")");
    EXPECT_EQ(SocketError::encodingFailure("Invalid UTF-8 string").text(), "encodingFailure(\"Invalid UTF-8 string\")");
    EXPECT_EQ(SocketError::truncatedPayload().text(), "truncatedPayload");
    // what() must give the same text as text().
    EXPECT_STREQ(SocketError::truncatedPayload().what(), "truncatedPayload");
    EXPECT_EQ(SocketError::unknownMessageType(200).errorCase(), SocketError::Case::unknownMessageType);
    EXPECT_EQ(SocketError::unknownMessageType(200).messageType(), 200);
    EXPECT_EQ(SocketError::encodingFailure("Data too long").failureText(), "Data too long");
}

// A buffer that never held anything may have no storage at all; wiping or
// growing it must not hand the wipe a null pointer (the sanitized suite stops on that).
TEST(KestroSSHSocketMessage, SecretBuffersWipeAndGrowFromAnyState) {
    struct Case {
        const char* name;
        std::vector<uint8_t> start;
        size_t reserved;
    };
    // The three starts cover no storage at all, storage with no elements (reserve(16) on an empty
    // vector), and six bytes of content.
    std::vector<Case> cases{
        {"never allocated", {}, 0},
        {"emptied but allocated", {}, 16},
        {"holding bytes", bytesOf("secret"), 0},
    };
    for (Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> wiped = row.start;
        wiped.reserve(row.reserved);
        // Wiping must leave the vector empty whatever its starting state.
        wipeBytes(wiped);
        EXPECT_TRUE(wiped.empty());

        std::vector<uint8_t> grown = row.start;
        grown.reserve(row.reserved);
        reserveWithoutCopies(grown, 64);
        // The helper must leave at least 64 bytes of spare capacity beyond the current size
        // without altering the contents.
        EXPECT_GE(grown.capacity() - grown.size(), 64u);
        EXPECT_EQ(grown, row.start) << "growing keeps the contents";
    }
}
