#pragma once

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
void wipe(std::string& secret);
void wipe(std::vector<uint8_t>& secret);

} // namespace wendar::kestrossh
