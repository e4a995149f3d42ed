#pragma once

#include "platform/defaults/DefaultsValue.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace wendar::defaultsjson {

// How a DefaultsValue is written to and read from the defaults file.
//
//   string, Boolean, array    the JSON string, true/false, array
//   integer                   a JSON number without fraction or exponent ("42")
//   double                    a JSON number with a fraction ("42.0", "0.5"); a
//                             value that is not finite as {"$double": "nan"},
//                             {"$double": "inf"} or {"$double": "-inf"}
//   date                      {"$date": <seconds since 1970-01-01 UTC, a number>}
//   data                      {"$data": "<standard padded Base64>"}
//   dictionary                a JSON object; one whose only member name begins
//                             with "$" is wrapped as {"$dictionary": {...}} so that
//                             it cannot be mistaken for one of the forms above
//
// An object with one member named "$date", "$data", "$double" or "$dictionary"
// is always read as that form; JSON null, numbers beyond 64-bit integers and
// malformed special forms are errors.

// Thrown by decode with the reason.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

nlohmann::json encode(const DefaultsValue& value);
DefaultsValue decode(const nlohmann::json& json);

// The whole file: a JSON object of key and value.
nlohmann::json encodeDictionary(const DefaultsValue::Dictionary& dictionary);
DefaultsValue::Dictionary decodeDictionary(const nlohmann::json& json);

} // namespace wendar::defaultsjson
