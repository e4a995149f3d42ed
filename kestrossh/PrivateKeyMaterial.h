#pragma once

#include "shared/sshprotocol/SecretText.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string.h>

#include "kestrossh/SshHandles.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendar::kestrossh {

// Key files as the application sends them: the bytes of an OpenSSH, PEM or
// PKCS#8 private key file and, optionally, of the ".pub" file next to it.

// True when the private key file is protected by a passphrase: an OpenSSH key
// whose cipher is not "none", a PEM key with "Proc-Type: 4,ENCRYPTED" or an
// encrypted PKCS#8 key.
bool isEncryptedPrivateKey(std::string_view keyText);

// The key, or null when the text is not a key libssh reads or the passphrase
// does not open it. Never asks anyone for a passphrase (libssh's TTY prompt of
// OpenSSL is suppressed).
SshKeyPtr importPrivateKey(const std::string& keyText, const std::optional<std::string>& passphrase);

// The public key of a ".pub" line ("ssh-ed25519 AAAA... comment"), or null.
SshKeyPtr importPublicKey(std::string_view publicKeyText);

// Overwrites secrets before their memory is released.
// Wipes the whole storage (also what a move or a shorter value left behind in
// it), then empties the value.
void wipe(std::string& secret);
void wipe(std::vector<uint8_t>& secret);
// A copy of a secret text; the source is wiped (a move would leave the bytes of
// a short string behind in the source).
std::string takeSecret(std::string& from);
std::optional<std::string> takeSecret(std::optional<std::string>& from);
// The bytes of a secret from a message; the message's copy is left empty.
std::string takeSecret(SecretText& from);
std::optional<std::string> takeSecret(std::optional<SecretText>& from);

// An allocator that wipes memory before it gives it back, for buffers that
// hold secrets on their way through (a vector that grows frees its old block).
template <typename T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U> WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U> bool operator==(const WipingAllocator<U>&) const { return true; }
};
using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

} // namespace wendar::kestrossh
