#include "shared/sshprotocol/SecretText.h"

#include <string.h>

namespace wendar {

void SecretText::wipe(std::string& text) noexcept {
    // data() is never null; the whole buffer goes, not only the used part.
    explicit_bzero(text.data(), text.capacity());
    text.clear();
}

void SecretText::moveBytes(std::string& to, std::string& from) noexcept {
    wipe(to);
    // A long text's buffer changes hands; a short one is copied into to's own
    // buffer and its old bytes stay in from's until they are zeroed here.
    to = std::move(from);
    wipe(from);
}

SecretText::SecretText(std::string&& text) noexcept { moveBytes(text_, text); }

SecretText::SecretText(const std::string& text) {
    text_.reserve(text.size());
    text_.append(text);
}

SecretText::SecretText(const SecretText& other) {
    text_.reserve(other.text_.size());
    text_.append(other.text_);
}

SecretText::SecretText(SecretText&& other) noexcept { moveBytes(text_, other.text_); }

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe(text_);
        // Room first, so that the copy never moves to a larger buffer.
        std::string copy;
        copy.reserve(other.text_.size());
        copy.append(other.text_);
        moveBytes(text_, copy);
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        moveBytes(text_, other.text_);
    }
    return *this;
}

SecretText::~SecretText() { wipe(text_); }


} // namespace wendar
