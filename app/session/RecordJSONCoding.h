#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace wendar {

// The reading of a stored record failed: a required member is missing, a member
// has the wrong JSON type, or its value is not acceptable. The text says which
// member and why, for log lines.
class RecordDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Member readers shared by the session records' JSON coding. Each throws
// RecordDecodingError naming the member.
namespace recordjson {

const nlohmann::json& requiredMember(const nlohmann::json& object, const char* name);
// The member when present and not null; nullptr otherwise.
const nlohmann::json* optionalMember(const nlohmann::json& object, const char* name);
void requireObject(const nlohmann::json& json, const char* what);

std::string readString(const nlohmann::json& value, const char* name);
// A JSON number that is a whole number within the signed 32-bit range (a
// fraction of exactly .0 is accepted, as a number written as 3000.0 is still 3000).
std::int32_t readInt32(const nlohmann::json& value, const char* name);
double readNumber(const nlohmann::json& value, const char* name);

} // namespace recordjson
} // namespace wendar
