#pragma once

#include "platform/errors/Error.h"

#include "platform/dispatch/Task.h"
#include "platform/ipc/Value.h"
#include "shared/KestroProcessesClient.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace wendar {

// Failures of reading a destination's effective SSH configuration.
class SSHConfigError : public Error {
public:
    enum class Case { processFailed, invalidOutput, missingRequiredFields };

    static SSHConfigError processFailed(int32_t status, std::string message);
    static SSHConfigError invalidOutput();
    static SSHConfigError missingRequiredFields();

    Case errorCase() const { return case_; }
    int32_t status() const { return status_; }
    // The user-readable description.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    // processFailed(status: 255, message: "..."), invalidOutput, missingRequiredFields.
    std::string text() const override;

private:
    SSHConfigError(Case errorCase, int32_t status, std::string description);
    Case case_;
    int32_t status_ = 0;
    std::string description_;
};

// A destination's effective SSH settings as the system's SSH tool resolves them,
// read through the processes service.
struct SSHConfig {
    std::string hostname;
    int32_t port = 22;
    std::string user;
    std::vector<std::string> identityFiles;
    std::optional<std::string> existingIdentityFile;
    std::optional<std::string> knownHostsFile;

    bool operator==(const SSHConfig&) const = default;

    // Asks the processes service for the destination ("host" or "user@host").
    // Fails with the service's or the connection's error unchanged, or with
    // missingRequiredFields when the reply lacks a required key.
    static Task<SSHConfig> parse(KestroProcessesClient processes, std::string forDestination);

    // Reads the service's reply dictionary; throws missingRequiredFields.
    static SSHConfig fromReply(const ipc::Dictionary& dictionary);
};

} // namespace wendar
