#pragma once

#include <cstddef>
#include <string>

namespace wendar {

// Text that must leave no copy of itself in freed memory: a password or a key
// passphrase on its way from the prompt that asked for it to the SSH client.
// Its bytes are zeroed when it is destroyed or overwritten, and a move hands
// them over without copying them (the source is left empty and zeroed). Copies
// exist only where a value type needs one (messages are compared and copied by
// tests); each copy wipes itself the same way. Usable on any thread; no sharing.
class SecretText {
public:
    SecretText() = default;
    // Takes the bytes of text; what a short text leaves in its own buffer is zeroed.
    SecretText(std::string&& text) noexcept;
    // Copies: the caller keeps (and wipes) its own text.
    SecretText(const std::string& text);
    SecretText(const char* text) : SecretText(std::string(text)) {}
    SecretText(const SecretText& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    size_t size() const { return text_.size(); }

    bool operator==(const SecretText& other) const { return text_ == other.text_; }
    bool operator==(const std::string& other) const { return text_ == other; }
    bool operator==(const char* other) const { return text_ == other; }

    // Zeroes every byte of a string's buffer, then empties it.
    static void wipe(std::string& text) noexcept;

private:
    // Moves from's bytes into to without leaving a copy behind in from.
    static void moveBytes(std::string& to, std::string& from) noexcept;

    std::string text_;
};

} // namespace wendar
