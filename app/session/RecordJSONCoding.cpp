/*
 * Member readers that turn a missing member, or a JSON value of the wrong type or range, into a
 * RecordDecodingError whose text names the member and the reason, such as: member "x" is missing.
 */
#include "app/session/RecordJSONCoding.h"

#include <cmath>
#include <limits>

namespace wendar::recordjson {

namespace {

// Because it is marked noreturn, readInt32 can end on a call to it without a return statement.
[[noreturn]] void fail(const char* name, const std::string& why) {
    throw RecordDecodingError(std::string("member \"") + name + "\" " + why);
}

} // namespace

const nlohmann::json& requiredMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        fail(name, "is missing");
    }
    return *found;
}

// An explicit null counts as absent, so an optional member written as null reads like a missing
// one, whereas requiredMember returns a null member as it is.
const nlohmann::json* optionalMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

void requireObject(const nlohmann::json& json, const char* what) {
    if (!json.is_object()) {
        throw RecordDecodingError(std::string(what) + " is a JSON " + json.type_name() + ", not an object");
    }
}

std::string readString(const nlohmann::json& value, const char* name) {
    if (!value.is_string()) {
        fail(name, std::string("is a JSON ") + value.type_name() + ", not a string");
    }
    return value.get<std::string>();
}

std::int32_t readInt32(const nlohmann::json& value, const char* name) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    // Checked before is_number_integer, which is also true for unsigned values; a non-negative
    // parsed integer is held as unsigned, so values up to 2^64-1 reach this branch.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(highest)) {
            fail(name, "does not fit 32 bits");
        }
        return std::int32_t(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) {
            fail(name, "does not fit 32 bits");
        }
        return std::int32_t(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // NaN fails here, since its trunc never equals it; infinities pass this test and then fail
        // the range test below.
        if (number != std::trunc(number)) {
            fail(name, "is not a whole number");
        }
        // Written negated, so any comparison that comes out false refuses the value.
        if (!(number >= lowest && number <= highest)) {
            fail(name, "does not fit 32 bits");
        }
        return std::int32_t(number);
    }
    fail(name, std::string("is a JSON ") + value.type_name() + ", not a number");
}

double readNumber(const nlohmann::json& value, const char* name) {
    if (!value.is_number()) {
        fail(name, std::string("is a JSON ") + value.type_name() + ", not a number");
    }
    return value.get<double>();
}

} // namespace wendar::recordjson
