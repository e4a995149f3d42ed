#pragma once

#include "platform/errors/Error.h"
#include "platform/ipc/IpcError.h"

#include <cstdint>
#include <string>

namespace wendar {

// The error enumeration that both services share in shape: the cases
// executableMissing and posixFailure, with one text each, turned into error
// objects of the service's domain. Each service names its own type
// (KestroProcessesError, KestroSSHLauncherError), so the two never mix.
// Thrown inside a service; a method turns it into its error object with
// toIpcError() before it answers.
template <const char* Domain> class ServiceError : public Error {
public:
    static ServiceError executableMissing(std::string name) { return ServiceError(Case::executableMissing, std::move(name), 1); }
    // code: the error number, or a spawn call's own result.
    static ServiceError posixFailure(std::int32_t code, std::string context) {
        return ServiceError(Case::posixFailure, std::move(context), code);
    }

    // The code inside a description is the signed code in decimal.
    ipc::IpcError toIpcError() const {
        if (case_ == Case::executableMissing) {
            return ipc::IpcError(Domain, 1, "Executable missing: " + text_);
        }
        return ipc::IpcError(Domain, code_, "POSIX error in " + text_ + ": " + std::to_string(code_));
    }

    // The description of the error object, e.g. "Executable missing: KestroSSH".
    const char* what() const noexcept override { return description_.c_str(); }
    // The error object's log form: Error Domain=<domain> Code=<code> "<description>".
    std::string text() const override { return toIpcError().text(); }

    // An error of the domain with one of a method's own codes.
    static ipc::IpcError error(std::int64_t code, std::string description) {
        return ipc::IpcError(Domain, code, std::move(description));
    }

private:
    enum class Case { executableMissing, posixFailure };
    ServiceError(Case c, std::string text, std::int32_t code)
        : case_(c), text_(std::move(text)), code_(code), description_(toIpcError().description()) {}

    Case case_;
    std::string text_; // the name or the context
    std::int32_t code_;
    std::string description_;
};

} // namespace wendar
