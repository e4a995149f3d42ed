// Calls the processes service the way the application does and prints each
// answer as one JSON line, for tests that must call as another user:
//   probe config <destination> | check <file name> | read <file name>
//         | backend-check <relative path> | backend-read <relative path> ...
// An answer is {"value": ...} or {"error": {"domain", "code", "description"}}.

#include "platform/dispatch/Task.h"
#include "shared/KestroProcessesClient.h"
#include "platform/values/FileReading.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

using namespace wendar;
using nlohmann::json;

namespace {

// Command-line probe that calls KestroProcessesClient the way the application does and prints one
// JSON line per answer, for tests that must run as another user. Arguments are read as command and
// argument pairs. For each pair, answer makes one request, waits on it with blockOn, and wraps the
// result as "value" or a caught IpcError as "error". toJson converts the IPC values along the way.
// Byte payloads are printed as text.
std::string text(const ipc::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Both integer widths become a JSON integer read as int64, and bytes become text. A file handle
// cannot be printed, so it shows as a marker string. Arrays and dictionaries are converted member
// by member.
json toJson(const ipc::Value& value) {
    switch (value.kind()) {
    case ipc::Value::Kind::null:
        return nullptr;
    case ipc::Value::Kind::boolean:
        return value.asBool();
    case ipc::Value::Kind::int32:
    case ipc::Value::Kind::int64:
        return value.asInt64();
    case ipc::Value::Kind::floating:
        return value.asDouble();
    case ipc::Value::Kind::string:
        return value.asString();
    case ipc::Value::Kind::bytes:
        return text(value.asBytes());
    case ipc::Value::Kind::fileHandle:
        return "<descriptor>";
    case ipc::Value::Kind::array: {
        json array = json::array();
        for (const auto& member : value.asArray()) {
            array.push_back(toJson(member));
        }
        return array;
    }
    case ipc::Value::Kind::dictionary: {
        json object = json::object();
        for (const auto& [key, member] : value.asDictionary()) {
            object[key] = toJson(member);
        }
        return object;
    }
    }
    // Reached only for a kind value outside the listed cases.
    return nullptr;
}

json answer(const std::string& command, const std::string& argument) {
    // Each answer uses its own client.
    KestroProcessesClient client;
    try {
        if (command == "config") {
            return {{"value", toJson(blockOn(client.getSSHConfig(argument)))}};
        }
        if (command == "check") {
            return {{"value", blockOn(client.checkSSHFileExists(argument))}};
        }
        if (command == "read") {
            auto pair = blockOn(client.readSSHIdentityFile(argument));
            return {{"value",
                     {{"publicKey", pair.publicKey ? json(text(*pair.publicKey)) : json(nullptr)},
                      {"privateKey", text(pair.privateKey)}}}};
        }
        if (command == "backend-check") {
            return {{"value", blockOn(client.checkBackendsPathExists(argument))}};
        }
        if (command == "backend-read") {
            ipc::Bytes package;
            // readToEnd reports failure as a non-zero int, which goes out under "read error"
            // instead of "value". The bytes read so far are discarded.
            if (int error = readToEnd(blockOn(client.readBackendPackage(argument)).fileDescriptor(), package)) {
                return {{"read error", error}};
            }
            return {{"value", text(package)}};
        }
        if (command == "devkit-install") {
            // Takes no argument, but main still consumes one after this command because it reads
            // arguments in pairs.
            return {{"value", blockOn(client.installKestroframeDevKit())}};
        }
        // An unknown command is reported as an answer, not a failure, so the rest of the pairs
        // still run.
        return {{"unknown command", command}};
    } catch (const ipc::IpcError& error) {
        return {{"error", {{"domain", error.domain()}, {"code", error.code()}, {"description", error.description()}}}};
    }
}

} // namespace

int main(int argc, char** argv) {
    // i + 1 < argc stops at the last full pair, so a trailing unpaired argument is ignored. For
    // example, with argc 4, only argv[1] and argv[2] form a pair.
    for (int i = 1; i + 1 < argc; i += 2) {
        // A dump with -1 gives one line per answer. The replace handler keeps invalid UTF-8 in
        // printed key bytes from throwing during serialization.
        std::string line = answer(argv[i], argv[i + 1]).dump(-1, ' ', false, json::error_handler_t::replace);
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
