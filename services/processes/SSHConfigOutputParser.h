#pragma once

#include "platform/ipc/IpcError.h"
#include "platform/ipc/Value.h"

#include <functional>
#include <string>

namespace wendar {

// Turns what "/usr/bin/ssh -G <destination>" left behind into the reply of
// GetSSHConfig. Pure apart from the two functions it is given, so it can be
// tested on text.
class SSHConfigOutputParser {
public:
    struct ToolResult {
        // The exit status, or the number of the signal that ended the tool.
        int terminationStatus = 0;
        std::string standardOutput;
        std::string standardError;
    };

    // expandTilde: the service's tilde expansion; exists: whether something
    // is at a path (a link counts when its target exists, a folder counts).
    SSHConfigOutputParser(std::function<std::string(const std::string&)> expandTilde,
                          std::function<bool(const std::string&)> exists);

    // The dictionary with "hostname", "port", "user", "identityFiles",
    // "existingIdentityFile" and "knownHostsFile"; throws ipc::IpcError of the
    // domain "KestroProcesses": the exit status with the tool's error output,
    // -1 for output that is not UTF-8, -2 when no host name or user is named.
    ipc::Dictionary parse(const ToolResult& result) const;

    // A value of a "port" line: a signed 32-bit decimal ("+" or "-" allowed),
    // else 22.
    static std::int32_t portValue(const std::string& value);

private:
    std::function<std::string(const std::string&)> expandTilde_;
    std::function<bool(const std::string&)> exists_;
};

} // namespace wendar
