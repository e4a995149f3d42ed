/*
 * Drives a SocketToKestroSSH link over one end of a Unix socket pair, while the test plays the
 * KestroSSH peer on the other end by writing and reading raw length-prefixed frames. The fixture
 * attaches the link and a recording delegate on the link's own queue, and every later call on the
 * link also goes through q().sync. Decoded server messages and close notices reach the delegate
 * through the main queue, so tests spin it with runMainUntil to observe them. The cases cover
 * framing across reads, bad and oversize frames, backpressure and flushing, ordering around an
 * agent-data stream, end of stream and double close.
 */
#include "app/session/SocketToKestroSSH.h"

#include "platform/dispatch/Task.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

using namespace wendar;
using namespace std::chrono_literals;

namespace {

class RecordingDelegate : public SocketToKestroSSHDelegate {
public:
    // Fails the test if a message is delivered anywhere but on the main queue, then records it in
    // arrival order.
    void handleServerMessage(const KestroSSHServerMessage& message) override {
        EXPECT_TRUE(DispatchQueue::main().isCurrent());
        messages.push_back(message);
    }
    // Counts close notices; the tests expect exactly one.
    void handleSocketClosed() override { closed++; }
    std::vector<KestroSSHServerMessage> messages;
    int closed = 0;
};

// Prefixes the payload with its length as four big-endian bytes, so a 5-byte payload gets 0, 0, 0,
// 5 in front.
std::vector<uint8_t> frame(std::vector<uint8_t> payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A frame with type byte 0x84 followed by the id in big-endian order; the tests check that the
// link decodes it as DisconnectAck carrying that id.
std::vector<uint8_t> disconnectAck(uint32_t id) {
    return frame({0x84, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)});
}

class SocketToKestroSSHTest : public ::testing::Test {
protected:
    void SetUp() override {
        // fds[0] is handed to the link; fds[1] stays with the test as the peer end.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        link = SocketToKestroSSH::make();
        delegate = std::make_shared<RecordingDelegate>();
        // Both calls are made on the link's queue, as is every call on the link in these tests.
        link->q().sync([&] {
            link->attach(fds[0]);
            link->setDelegate(delegate);
        });
    }
    void TearDown() override {
        // The peer end is closed here only if no test has already closed it and set it to -1.
        link->q().sync([&] { link->close(); });
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
    }
    // A short write fails the test; the ASSERT only returns from this helper, so the test body
    // continues afterwards.
    void peerWrite(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    bool waitForMessages(size_t count) {
        // Delegate calls arrive through the main queue, so the main queue runs until the count is
        // reached; this returns false after 5 s.
        return DispatchQueue::runMainUntil([&] { return delegate->messages.size() >= count; }, 5s);
    }

    int fds[2] = {-1, -1};
    std::shared_ptr<SocketToKestroSSH> link;
    std::shared_ptr<RecordingDelegate> delegate;
};

} // namespace

TEST_F(SocketToKestroSSHTest, DeliversFramesInOrderAcrossMergedAndSplitReads) {
    // Two whole frames in a single write check that the link splits one read into several
    // messages.
    std::vector<uint8_t> two = disconnectAck(1);
    auto second = disconnectAck(2);
    two.insert(two.end(), second.begin(), second.end());
    peerWrite(two);
    ASSERT_TRUE(waitForMessages(2));

    // One byte per read, the length header included.
    for (uint8_t byte : disconnectAck(3)) {
        // One-byte writes with a pause between them make the link assemble both the header and the
        // payload over many reads.
        peerWrite({byte});
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(waitForMessages(3));

    ASSERT_EQ(delegate->messages.size(), 3u);
    // Ids 1, 2 and 3 must arrive in the order they were written.
    for (uint32_t i = 0; i < 3; ++i) {
        auto* ack = delegate->messages[i].getIf<KestroSSHServerMessage::DisconnectAck>();
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->id, i + 1);
    }
}

TEST_F(SocketToKestroSSHTest, ABadFrameBetweenTwoGoodOnesIsDroppedAlone) {
    std::vector<uint8_t> bytes = disconnectAck(10);
    // Type byte 0x8F is 143, which the log reports as unknown; the empty frame has no type byte at
    // all and is logged as unknownMessageType(0).
    auto bad = frame({0x8F, 1, 2, 3});
    auto empty = frame({});
    auto good = disconnectAck(11);
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    bytes.insert(bytes.end(), empty.begin(), empty.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    testing::internal::CaptureStdout();
    peerWrite(bytes);
    // Only the two good frames reach the delegate; the bad ones are logged and skipped without
    // closing the link.
    ASSERT_TRUE(waitForMessages(2));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("BrowserSession: Failed to decode socket message: unknownMessageType(143)\n"), std::string::npos);
    EXPECT_NE(log.find("BrowserSession: Failed to decode socket message: unknownMessageType(0)\n"), std::string::npos);
    EXPECT_EQ(delegate->messages[0].getIf<KestroSSHServerMessage::DisconnectAck>()->id, 10u);
    EXPECT_EQ(delegate->messages[1].getIf<KestroSSHServerMessage::DisconnectAck>()->id, 11u);
}

TEST_F(SocketToKestroSSHTest, SendFramesTheMessage) {
    // Disconnect{7} is framed as length 5, then type byte 3, then id 7 in four big-endian bytes: 9
    // bytes in all.
    link->q().sync([&] { link->send(KestroSSHClientMessage::Disconnect{7}); });
    uint8_t buffer[16];
    ssize_t n = ::read(fds[1], buffer, sizeof buffer);
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), (std::vector<uint8_t>{0, 0, 0, 5, 3, 0, 0, 0, 7}));
}

TEST_F(SocketToKestroSSHTest, AFullSocketKeepsBytesQueuedUntilThePeerReads) {
    // A large message fills the socket buffer; the rest stays queued with the write source on.
    KestroSSHClientMessage big = KestroSSHClientMessage::KestroAgentData{std::vector<uint8_t>(4 << 20, 0x5A)};
    link->q().sync([&] { link->send(big); });
    // The link has written what the socket takes.
    ASSERT_TRUE(wendar::test::waitFor([&] {
        int unread = 0;
        return ::ioctl(fds[1], FIONREAD, &unread) == 0 && unread > 0;
    }));
    bool queuedWhileFull = false;
    // Checked on the link's queue: bytes are still pending and the write source is resumed,
    // waiting for the socket to accept more.
    link->q().sync([&] { queuedWhileFull = link->pendingWriteByteCount() > 0 && link->isWriteSourceResumed(); });
    EXPECT_TRUE(queuedWhileFull);

    size_t total = 0;
    std::vector<uint8_t> buffer(1 << 16);
    // The 4-byte header plus 1 type byte plus 4 more bytes plus the 4 MiB payload come to
    // 4,194,313 bytes.
    const size_t expected = 4 + 1 + 4 + (4u << 20);
    // Each read frees socket buffer space, letting the link write more of what it has queued.
    while (total < expected) {
        ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
        ASSERT_GT(n, 0);
        total += size_t(n);
    }
    EXPECT_EQ(total, expected);
    bool drained = false;
    // The link drains asynchronously, so this checks up to 100 times, 5 ms apart, until nothing is
    // pending and the write source is suspended again.
    for (int i = 0; i < 100 && !drained; ++i) {
        link->q().sync([&] { drained = link->pendingWriteByteCount() == 0 && !link->isWriteSourceResumed(); });
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(drained);
}

TEST_F(SocketToKestroSSHTest, EndOfStreamClosesTheLinkAndLaterSendsFail) {
    testing::internal::CaptureStdout();
    ::close(fds[1]);
    // Marks the peer end as gone so that TearDown does not close it a second time.
    fds[1] = -1;
    // End of stream makes the link close itself and notify the delegate once.
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->closed == 1; }, 5s));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("BrowserSession: KestroSSH socket closed\n"),
              std::string::npos);
    link->q().sync([&] {
        // After closing, the link reports no descriptor and any send throws
        // SocketToKestroSSHError.
        EXPECT_EQ(link->socketFD(), -1);
        EXPECT_THROW(link->send(KestroSSHClientMessage::Terminate{}), SocketToKestroSSHError);
    });
}

TEST_F(SocketToKestroSSHTest, AFrameOverTheCapClosesTheLinkInsteadOfBuffering) {
    // A good frame, then the header of one byte too many and the start of its payload.
    const uint32_t tooLong = KestroSSHServerMessage::maximumFrameLength + 1;
    std::vector<uint8_t> bytes = disconnectAck(5);
    bytes.insert(bytes.end(), {uint8_t(tooLong >> 24), uint8_t(tooLong >> 16), uint8_t(tooLong >> 8), uint8_t(tooLong)});
    // Only 64 KiB of the announced payload follow, so a link that buffered toward the full length
    // would still be waiting.
    bytes.insert(bytes.end(), 64 * 1024, 0x8A);
    testing::internal::CaptureStdout();
    // The link may close before it has taken every byte: a refused write is no failure here.
    (void)::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The link must close on the header alone and log the refusal.
    const bool closed = DispatchQueue::runMainUntil([&] { return delegate->closed == 1; }, 5s);
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed) << "the link still waits for the rest of the frame";
    EXPECT_NE(log.find("BrowserSession: Refused a frame of 134217729 bytes from KestroSSH (at most 134217728 bytes)\n"),
              std::string::npos);
    // The good frame that came before the oversize header is still delivered.
    ASSERT_EQ(delegate->messages.size(), 1u);
    EXPECT_EQ(delegate->messages[0].getIf<KestroSSHServerMessage::DisconnectAck>()->id, 5u);
    link->q().sync([&] {
        EXPECT_EQ(link->socketFD(), -1);
        EXPECT_THROW(link->send(KestroSSHClientMessage::Terminate{}), SocketToKestroSSHError);
    });
}

TEST_F(SocketToKestroSSHTest, AgentDataWaitsBehindAnOpenStreamWhileOtherRequestsPass) {
    auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    using Data = KestroSSHClientMessage::KestroAgentData;
    link->q().sync([&] {
        link->openAgentDataStream();
        link->sendAgentDataStreamPart(bytes("INSTALL x 6 0 0\nRUN r\n"));
        // Agent data sent with send() while the stream is open is held back; the Disconnect that
        // follows is not.
        link->send(Data{bytes("VERSION\n")});
        link->send(KestroSSHClientMessage::Disconnect{9});
        link->sendAgentDataStreamPart(bytes("abc"));
        link->sendAgentDataStreamPart(bytes("def"));
        EXPECT_TRUE(link->isAgentDataStreamOpen());
        link->closeAgentDataStream();
        link->send(Data{bytes("STATE x\n")});
    });
    // The stream parts go first, with Disconnect{9} passing between them; VERSION waits until the
    // stream closes and goes out before STATE.
    const std::vector<KestroSSHClientMessage> expected{
        Data{bytes("INSTALL x 6 0 0\nRUN r\n")}, KestroSSHClientMessage::Disconnect{9}, Data{bytes("abc")},
        Data{bytes("def")}, Data{bytes("VERSION\n")}, Data{bytes("STATE x\n")}};
    std::vector<uint8_t> received;
    std::vector<KestroSSHClientMessage> messages;
    // A peer-side deframer: it collects reads, cuts complete frames by their big-endian length and
    // decodes each one with KestroSSHClientMessage::decode.
    while (messages.size() < expected.size()) {
        uint8_t buffer[4096];
        pollfd ready{fds[1], POLLIN, 0};
        // Each wait for data is capped at 5 s, and a failure reports how many messages got
        // through.
        ASSERT_GT(poll(&ready, 1, 5000), 0) << "only " << messages.size() << " messages arrived";
        ssize_t n = ::read(fds[1], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.insert(received.end(), buffer, buffer + n);
        while (received.size() >= 4) {
            const uint32_t length = (uint32_t(received[0]) << 24) | (uint32_t(received[1]) << 16) |
                                    (uint32_t(received[2]) << 8) | received[3];
            // A partial frame stays in received until more bytes arrive.
            if (received.size() < 4 + length) {
                break;
            }
            messages.push_back(KestroSSHClientMessage::decode(std::span(received).subspan(4, length)));
            received.erase(received.begin(), received.begin() + 4 + length);
        }
    }
    EXPECT_EQ(messages, expected);

    // A closed link refuses a stream and its parts.
    link->q().sync([&] {
        // Once the link is closed, both opening a stream and sending a part throw.
        link->close();
        EXPECT_THROW(link->openAgentDataStream(), SocketToKestroSSHError);
        EXPECT_THROW(link->sendAgentDataStreamPart(bytes("x")), SocketToKestroSSHError);
    });
}

TEST_F(SocketToKestroSSHTest, AFlushWithAnAllowanceEndsOnceNoMoreThanThatIsLeft) {
    // Far more than the socket holds; the peer reads a part at a time.
    link->q().sync([&] { link->send(KestroSSHClientMessage::KestroAgentData{std::vector<uint8_t>(4 << 20, 1)}); });
    // These flags are atomic because the test thread reads them in its loop while the callback
    // sets them.
    std::atomic<bool> belowOneMiB = false;
    std::atomic<size_t> leftWhenCalled = 0;
    link->q().sync([&] {
        // The callback is due once the link has no more than 1 MiB left to write.
        link->flush([&] {
            leftWhenCalled = link->pendingWriteByteCount();
            belowOneMiB = true;
        }, 1 << 20);
    });
    // With 4 MiB pending, the callback has not run yet when flush returns.
    EXPECT_FALSE(belowOneMiB);
    std::vector<uint8_t> buffer(1 << 16);
    size_t total = 0;
    // The link may write its last bytes before it calls back: the reading never
    // blocks, so that a call that comes after everything was read is still seen.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each poll waits at most 50 ms, so the loop keeps checking the flag and gives up after 30 s.
    while (!belowOneMiB && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fds[1], POLLIN, 0};
        if (::poll(&readable, 1, 50) == 1) {
            ssize_t n = ::read(fds[1], buffer.data(), buffer.size());
            ASSERT_GT(n, 0);
            total += size_t(n);
        }
    }
    ASSERT_TRUE(belowOneMiB);
    // The callback saw at most the 1 MiB allowance left, and it came before all 4 MiB had been
    // read.
    EXPECT_LE(leftWhenCalled.load(), size_t(1) << 20);
    EXPECT_LT(total, size_t(4) << 20) << "called before every byte was written";
}

TEST_F(SocketToKestroSSHTest, WriteToAGonePeerFailsWithoutSigpipe) {
    testing::internal::CaptureStdout();
    ::close(fds[1]);
    // Marks the peer end as gone so that TearDown does not close it again.
    fds[1] = -1;
    link->q().sync([&] {
        // The send may throw if the link has already noticed the close; either outcome is
        // accepted.
        try {
            link->send(KestroSSHClientMessage::Terminate{});
        } catch (const SocketToKestroSSHError&) {
        }
    });
    ASSERT_TRUE(DispatchQueue::runMainUntil([&] { return delegate->closed == 1; }, 5s));
    std::string log = testing::internal::GetCapturedStdout();
    // Whichever comes first, end of stream or the failed send, is logged; the test only requires
    // that the process survives and the delegate is told once.
    EXPECT_TRUE(log.find("BrowserSession: KestroSSH socket closed") != std::string::npos ||
                log.find("BrowserSession: Failed to send socket message to KestroSSH (errno 32)") != std::string::npos)
        << log;
}

TEST_F(SocketToKestroSSHTest, CloseTwiceClosesTheDescriptorOnce) {
    // The first close frees the descriptor number.
    link->q().sync([&] { link->close(); });
    // The number is free again; whatever takes it must survive a second close().
    int reused = ::open("/dev/null", O_RDONLY);
    // The second close must leave the descriptor that reused the number untouched.
    link->q().sync([&] { link->close(); });
    // F_GETFD returns -1 only if that descriptor was closed.
    EXPECT_NE(fcntl(reused, F_GETFD), -1);
    ::close(reused);
    link->q().sync([&] { EXPECT_THROW(link->send(KestroSSHClientMessage::Terminate{}), SocketToKestroSSHError); });
}

TEST_F(SocketToKestroSSHTest, MessagesWithoutADelegateAreDropped) {
    // An empty delegate makes the link drop incoming messages.
    link->q().sync([&] { link->setDelegate({}); });
    peerWrite(disconnectAck(1));
    // The link has read it; its queue drops it before it takes the delegate back.
    ASSERT_TRUE(wendar::test::waitFor([&] {
        // TIOCOUTQ on the peer end counts bytes sent but not yet read by the link; zero means the
        // link has consumed the frame.
        int unsent = 0;
        return ::ioctl(fds[1], TIOCOUTQ, &unsent) == 0 && unsent == 0;
    }));
    link->q().sync([&] { link->setDelegate(delegate); });
    peerWrite(disconnectAck(2));
    ASSERT_TRUE(waitForMessages(1));
    // The predicate is never true, so this simply runs the main queue for 20 ms to let any stray
    // delivery of frame 1 arrive.
    DispatchQueue::runMainUntil([] { return false; }, 20ms); // no second message
    ASSERT_EQ(delegate->messages.size(), 1u);
    // Only the frame sent after the delegate was restored is seen.
    EXPECT_EQ(delegate->messages[0].getIf<KestroSSHServerMessage::DisconnectAck>()->id, 2u);
}

TEST(SocketToKestroSSHUnattached, SendBeforeAttachFails) {
    // A link that was never attached has no socket, so send throws.
    auto link = SocketToKestroSSH::make();
    link->q().sync([&] { EXPECT_THROW(link->send(KestroSSHClientMessage::Terminate{}), SocketToKestroSSHError); });
}
