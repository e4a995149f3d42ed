// Passwords and passphrases on their way to KestroSSH: a SecretText hands its
// bytes over on a move and zeroes what it leaves, and a message that carries
// one still encodes and decodes as before.

#include "shared/sshprotocol/KestroSSHClientMessage.h"
#include "shared/sshprotocol/SecretText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <new>
#include <string_view>

using namespace wendar;

namespace {

// Whether the bytes of the object representation (or a buffer) hold text.
bool holds(const void* memory, size_t size, std::string_view text) {
    const auto* bytes = static_cast<const char*>(memory);
    return std::search(bytes, bytes + size, text.begin(), text.end()) != bytes + size;
}

// The whole buffer that a string owns, used part or not.
bool bufferHolds(const std::string& owner, std::string_view text) {
    return holds(owner.data(), owner.capacity(), text);
}

} // namespace

TEST(SecretTextTest, MovesHandTheBytesOverAndLeaveNothingBehind) {
    for (const std::string& secret : {std::string("short pw"), std::string(200, 'k') + "long passphrase"}) {
        SCOPED_TRACE(secret.size());
        std::string typed = secret;
        SecretText first(std::move(typed));
        EXPECT_EQ(first.text(), secret);
        EXPECT_TRUE(typed.empty());
        EXPECT_FALSE(bufferHolds(typed, secret.substr(0, 6))) << "the typed string's own buffer was zeroed";

        const char* bytesBefore = first.text().data();
        SecretText second(std::move(first));
        EXPECT_EQ(second, secret);
        EXPECT_TRUE(first.empty());
        EXPECT_FALSE(bufferHolds(first.text(), secret.substr(0, 6)));
        if (secret.size() > 15) {
            EXPECT_EQ(second.text().data(), bytesBefore) << "a long secret keeps its one buffer";
        }

        SecretText third;
        third = std::move(second);
        EXPECT_EQ(third, secret);
        EXPECT_FALSE(bufferHolds(second.text(), secret.substr(0, 6)));

        // A message takes it over the same way.
        KestroSSHClientMessage message = KestroSSHClientMessage::InitialPassword{7, "h", std::nullopt, 22,
                                                                                 std::move(third)};
        EXPECT_FALSE(bufferHolds(third.text(), secret.substr(0, 6)));
        const auto decoded = KestroSSHClientMessage::decode(message.encode());
        EXPECT_EQ(decoded, message);
        EXPECT_EQ(decoded.getIf<KestroSSHClientMessage::InitialPassword>()->password, secret);
    }
}

TEST(SecretTextTest, ASecretIsZeroedWhenItGoesOrIsReplaced) {
    // A short secret lives inside the object itself: its storage can be read
    // once the object is gone.
    alignas(SecretText) std::byte storage[sizeof(SecretText)];
    auto* secret = new (storage) SecretText(std::string("hunter2"));
    ASSERT_TRUE(holds(storage, sizeof storage, "hunter2"));
    secret->~SecretText();
    EXPECT_FALSE(holds(storage, sizeof storage, "hunter2"));

    SecretText replaced(std::string("old pass"));
    const char* buffer = replaced.text().data();
    replaced = SecretText(std::string("new"));
    EXPECT_EQ(replaced, std::string("new"));
    EXPECT_FALSE(holds(buffer, 15, "old pass"));

    // An answer of no passphrase still travels as an absent field.
    KestroSSHClientMessage none = KestroSSHClientMessage::PassphraseResponse{3, std::nullopt};
    EXPECT_EQ(KestroSSHClientMessage::decode(none.encode()), none);
    KestroSSHClientMessage some = KestroSSHClientMessage::PassphraseResponse{3, SecretText("open sesame")};
    EXPECT_EQ(KestroSSHClientMessage::decode(some.encode()), some);
}
