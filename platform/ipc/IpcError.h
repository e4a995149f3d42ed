#pragma once

#include "platform/errors/Error.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace wendar::ipc {

// An error object that travels between a service and its caller: a domain, a
// signed code and an English description. Services answer with it, callers
// receive it as the exception of the awaited call; the three parts arrive
// unchanged, negative codes included.
//
// On the bus it is the D-Bus error dbusErrorName whose message carries the
// three parts (encodedMessage/decodeMessage are the only two places that know
// the layout). Failures of the bus itself (a missing service, a service that
// died, a bus that is gone) arrive as IpcError too, with the D-Bus error name
// or the GLib error domain as their domain.
class IpcError : public Error {
public:
    IpcError(std::string domain, std::int64_t code, std::string description);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // Error Domain=<domain> Code=<code> "<description>"
    std::string text() const override;

    bool operator==(const IpcError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ && description_ == other.description_;
    }

    static constexpr const char* dbusErrorName = "dev.zorvane.Error";
    std::string encodedMessage() const;
    // nullopt when the message was not made by encodedMessage().
    static std::optional<IpcError> decodeMessage(std::string_view message);

    // Failures of the IPC layer itself, in the domain "WendarIPC".
    enum class Failure {
        accessDenied = 1,   // the caller runs as another user
        noAnswer = 2,       // the service dropped a call without answering
        notAvailable = 3,   // the method exists but is not implemented yet
        unexpectedValue = 4 // a value of another type than the interface declares
    };
    static constexpr const char* ipcDomain = "WendarIPC";
    static IpcError failure(Failure failure);
    bool is(Failure failure) const;

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
};

} // namespace wendar::ipc
