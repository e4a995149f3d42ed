/*
 * Builds, formats and round-trips IpcError values. text() gives the readable form, encodedMessage
 * and decodeMessage pack and unpack the three parts in a D-Bus error message, and failure and is
 * make and recognise the IPC layer's own errors. The decoder accepts exactly the layout that the
 * encoder writes.
 */
#include "platform/ipc/IpcError.h"

#include <charconv>

namespace wendar::ipc {

std::string IpcError::text() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " " + quotedErrorPayload(description_);
}

IpcError::IpcError(std::string domain, std::int64_t code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

// "<domain>\n<code>\n<description>": a domain never holds a line break, the
// description may hold any number of them (an SSH tool's error output does).
std::string IpcError::encodedMessage() const {
    std::string domain = domain_;
    // A line break in the domain would push the code onto the wrong line when decoded, so it
    // becomes a space.
    for (char& c : domain) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return domain + "\n" + std::to_string(code_) + "\n" + description_;
}

std::optional<IpcError> IpcError::decodeMessage(std::string_view message) {
    // Only the first two breaks split the message: the domain is everything before the first, the
    // code lies between them, and the description keeps any later breaks. "X\n-3\na\nb" decodes to
    // domain X, code -3 and description "a\nb".
    auto firstBreak = message.find('\n');
    if (firstBreak == std::string_view::npos) {
        return std::nullopt;
    }
    auto secondBreak = message.find('\n', firstBreak + 1);
    if (secondBreak == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view codeText = message.substr(firstBreak + 1, secondBreak - firstBreak - 1);
    std::int64_t code = 0;
    auto [end, result] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
    // The whole code field must parse as a signed 64-bit integer; an empty field, trailing
    // characters or an out-of-range number reject the message.
    if (result != std::errc() || end != codeText.data() + codeText.size() || codeText.empty()) {
        return std::nullopt;
    }
    return IpcError(std::string(message.substr(0, firstBreak)), code,
                    std::string(message.substr(secondBreak + 1)));
}

IpcError IpcError::failure(Failure failure) {
    const char* text = "";
    switch (failure) {
    case Failure::accessDenied:
        text = "The caller runs as another user";
        break;
    case Failure::noAnswer:
        text = "The service did not answer the call";
        break;
    case Failure::notAvailable:
        text = "Not available yet";
        break;
    case Failure::unexpectedValue:
        text = "A value does not have the type that the interface declares";
        break;
    }
    // The enum value is the code, so failure(noAnswer) has code 2 in the IPC domain, which is
    // exactly what is() compares against.
    return IpcError(ipcDomain, static_cast<std::int64_t>(failure), text);
}

bool IpcError::is(Failure failure) const {
    return domain_ == ipcDomain && code_ == static_cast<std::int64_t>(failure);
}

} // namespace wendar::ipc
