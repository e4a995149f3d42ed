/*
 * Converts user-default values to and from nlohmann JSON, recursing through arrays and
 * dictionaries: encode and encodeDictionary call each other, as do decode and decodeDictionary.
 * Dates, bytes and non-finite doubles, which JSON cannot hold directly, become one-member objects
 * under a "$" name. decode checks each one-member object for those names before reading it as a
 * plain dictionary, and encode wraps any dictionary that could be mistaken for one of them.
 */
#include "platform/defaults/DefaultsJSONCoding.h"

#include <cmath>
#include <limits>

namespace wendar::defaultsjson {

namespace {

constexpr const char* dateKey = "$date";
constexpr const char* dataKey = "$data";
constexpr const char* doubleKey = "$double";
constexpr const char* dictionaryKey = "$dictionary";

// Finite doubles stay plain JSON numbers; NaN and the two infinities become a one-member "$double"
// object holding a string.
nlohmann::json encodeDouble(double value) {
    if (std::isnan(value)) {
        return {{doubleKey, "nan"}};
    }
    if (std::isinf(value)) {
        return {{doubleKey, value > 0 ? "inf" : "-inf"}};
    }
    return value;
}

// Only the three exact strings are accepted; anything else, such as {"$double": 1.5} or
// {"$double": "NaN"}, throws.
double decodeSpecialDouble(const nlohmann::json& json) {
    if (json == "nan") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (json == "inf") {
        return std::numeric_limits<double>::infinity();
    }
    if (json == "-inf") {
        return -std::numeric_limits<double>::infinity();
    }
    throw DecodingError("a \"$double\" value that is not \"nan\", \"inf\" or \"-inf\"");
}

} // namespace

nlohmann::json encode(const DefaultsValue& value) {
    switch (value.kind()) {
    case DefaultsValue::Kind::string:
        return *value.getIf<std::string>();
    case DefaultsValue::Kind::integer:
        return *value.getIf<std::int64_t>();
    case DefaultsValue::Kind::real:
        return encodeDouble(*value.getIf<double>());
    case DefaultsValue::Kind::boolean:
        return *value.getIf<bool>();
    case DefaultsValue::Kind::date:
        return {{dateKey, timeIntervalSince1970(*value.getIf<Date>())}};
    case DefaultsValue::Kind::data:
        return {{dataKey, base64Encoded(*value.getIf<Bytes>())}};
    case DefaultsValue::Kind::array: {
        auto array = nlohmann::json::array();
        for (const auto& element : *value.getIf<DefaultsValue::Array>()) {
            array.push_back(encode(element));
        }
        return array;
    }
    // The dictionary case leaves the switch; every other kind returns inside it.
    case DefaultsValue::Kind::dictionary:
        break;
    }
    const auto& dictionary = *value.getIf<DefaultsValue::Dictionary>();
    nlohmann::json object = encodeDictionary(dictionary);
    // A user dictionary with exactly one "$" key, such as {"$date": 5}, would decode as a date, so
    // it is wrapped as {"$dictionary": {"$date": 5}}. With two or more keys, or one key without
    // "$", decode never reads it as a special form, so it stays a plain object.
    if (dictionary.size() == 1 && dictionary.begin()->first.starts_with('$')) {
        return {{dictionaryKey, std::move(object)}};
    }
    return object;
}

DefaultsValue decode(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::string:
        return json.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return json.get<std::int64_t>();
    // Non-negative integers may arrive as unsigned; anything above the int64 maximum, such as
    // 9223372036854775808, is refused rather than wrapped to a negative value.
    case nlohmann::json::value_t::number_unsigned: {
        const auto value = json.get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            throw DecodingError("an integer beyond 64 bits");
        }
        return std::int64_t(value);
    }
    // A number stored as a float comes back as a double, so 42.0 and 42 keep their different
    // kinds.
    case nlohmann::json::value_t::number_float:
        return json.get<double>();
    case nlohmann::json::value_t::array: {
        DefaultsValue::Array array;
        array.reserve(json.size());
        for (const auto& element : json) {
            array.push_back(decode(element));
        }
        return array;
    }
    case nlohmann::json::value_t::object:
        break;
    // JSON null and any other type not handled above are errors.
    default:
        throw DecodingError(std::string("a JSON ") + json.type_name() + " value");
    }
    // Only one-member objects are tested for special names; a single member under any other name,
    // or a larger object, falls through to a plain dictionary.
    if (json.size() == 1) {
        const std::string& name = json.begin().key();
        const nlohmann::json& member = json.begin().value();
        if (name == dateKey) {
            if (!member.is_number()) {
                throw DecodingError("a \"$date\" that is not a number");
            }
            const auto date = dateWithTimeIntervalSince1970(member.get<double>());
            if (!date) {
                throw DecodingError("a \"$date\" out of range");
            }
            return *date;
        }
        if (name == dataKey) {
            // A member that is not a string gives no bytes, so it raises the same error as text
            // that is not valid Base64.
            const auto bytes =
                member.is_string() ? base64Decoded(member.get_ref<const std::string&>()) : std::nullopt;
            if (!bytes) {
                throw DecodingError("a \"$data\" that is not Base64 text");
            }
            return *bytes;
        }
        if (name == doubleKey) {
            return decodeSpecialDouble(member);
        }
        if (name == dictionaryKey) {
            if (!member.is_object()) {
                throw DecodingError("a \"$dictionary\" that is not an object");
            }
            // The wrapped object is decoded as a plain dictionary, so its own "$" member is not
            // read as a special form again.
            return decodeDictionary(member);
        }
    }
    return decodeDictionary(json);
}

nlohmann::json encodeDictionary(const DefaultsValue::Dictionary& dictionary) {
    auto object = nlohmann::json::object();
    for (const auto& [key, element] : dictionary) {
        object[key] = encode(element);
    }
    return object;
}

DefaultsValue::Dictionary decodeDictionary(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw DecodingError(std::string("a JSON ") + json.type_name() + " where an object belongs");
    }
    DefaultsValue::Dictionary dictionary;
    for (const auto& [key, element] : json.items()) {
        dictionary.emplace(key, decode(element));
    }
    return dictionary;
}

} // namespace wendar::defaultsjson
