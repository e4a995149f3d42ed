#include "kestrossh/PrivateKeyMaterial.h"

#include "kestrossh/FreedMemoryWipe.h"

#include <cstring>
#include <sstream>

namespace wendar::kestrossh {

namespace {

// Wiped when freed: for a key without a passphrase these are the key itself.
WipedBytes decodeBase64(std::string_view text) {
    WipedBytes bytes;
    uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            break;
        } else {
            continue; // line breaks and other white space
        }
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>(accumulator >> bits));
        }
    }
    return bytes;
}

std::string_view pemBody(std::string_view text, std::string_view label) {
    std::string begin = "-----BEGIN " + std::string(label) + "-----";
    std::string end = "-----END " + std::string(label) + "-----";
    size_t start = text.find(begin);
    if (start == std::string_view::npos) {
        return {};
    }
    start += begin.size();
    size_t stop = text.find(end, start);
    if (stop == std::string_view::npos) {
        return {};
    }
    return text.substr(start, stop - start);
}

bool isEncryptedOpenSSHKey(std::string_view body) {
    WipedBytes blob = decodeBase64(body);
    static constexpr char magic[] = "openssh-key-v1"; // followed by a NUL byte
    size_t offset = sizeof magic;
    if (blob.size() < offset + 4 || std::memcmp(blob.data(), magic, sizeof magic) != 0) {
        return false;
    }
    uint32_t length = (uint32_t(blob[offset]) << 24) | (uint32_t(blob[offset + 1]) << 16) |
                      (uint32_t(blob[offset + 2]) << 8) | uint32_t(blob[offset + 3]);
    offset += 4;
    if (blob.size() - offset < length) {
        return false;
    }
    std::string_view cipher(reinterpret_cast<const char*>(blob.data() + offset), length);
    return cipher != "none";
}

// libssh lets OpenSSL prompt on the terminal for a PEM passphrase unless a
// callback is given; this one always declines.
int declinePassphrase(const char*, char*, size_t, int, int, void*) {
    return -1;
}

} // namespace

bool isEncryptedPrivateKey(std::string_view keyText) {
    if (auto body = pemBody(keyText, "OPENSSH PRIVATE KEY"); !body.empty()) {
        return isEncryptedOpenSSHKey(body);
    }
    if (keyText.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
        return true;
    }
    return keyText.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

SshKeyPtr importPrivateKey(const std::string& keyText, const std::optional<std::string>& passphrase) {
    // libssh and OpenSSL decode the text in buffers of their own and free them unwiped.
    FreedMemoryWipe wipeWhatTheyFree;
    ssh_key key = nullptr;
    const char* secret = passphrase && !passphrase->empty() ? passphrase->c_str() : nullptr;
    int rc = ssh_pki_import_privkey_base64(keyText.c_str(), secret, declinePassphrase, nullptr, &key);
    if (rc != SSH_OK) {
        return nullptr;
    }
    return SshKeyPtr(key);
}

SshKeyPtr importPublicKey(std::string_view publicKeyText) {
    std::istringstream words{std::string(publicKeyText)};
    std::string typeName;
    std::string base64;
    if (!(words >> typeName >> base64)) {
        return nullptr;
    }
    enum ssh_keytypes_e type = ssh_key_type_from_name(typeName.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) {
        return nullptr;
    }
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.c_str(), type, &key) != SSH_OK) {
        return nullptr;
    }
    return SshKeyPtr(key);
}

void wipe(std::string& secret) {
    // data() holds capacity() + 1 bytes; a moved-from short string keeps its
    // old characters there with a size of 0.
    explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

void wipe(std::vector<uint8_t>& secret) {
    if (secret.capacity() > 0) {
        explicit_bzero(secret.data(), secret.capacity());
    }
    secret.clear();
}

std::string takeSecret(std::string& from) {
    std::string copy(from);
    wipe(from);
    return copy;
}

std::optional<std::string> takeSecret(std::optional<std::string>& from) {
    if (!from) {
        return std::nullopt;
    }
    std::optional<std::string> copy = takeSecret(*from);
    from.reset();
    return copy;
}

std::string takeSecret(SecretText& from) {
    std::string copy(from.text());
    from = SecretText();
    return copy;
}

std::optional<std::string> takeSecret(std::optional<SecretText>& from) {
    if (!from) {
        return std::nullopt;
    }
    std::optional<std::string> copy(std::in_place, from->text());
    from.reset();
    return copy;
}

} // namespace wendar::kestrossh
