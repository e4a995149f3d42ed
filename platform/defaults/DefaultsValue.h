#pragma once

#include "platform/values/Base64.h"
#include "platform/values/Date.h"

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendar {

// One value of the user defaults: a string, an integer, a double, a Boolean, a
// date, bytes, an array of values or a dictionary of values under text keys
// (nested freely). A plain value; copies are independent.
//
// Integers and doubles are different kinds: 1 and 1.0 are not equal, and each
// comes back from the disk as the kind it was stored as.
class DefaultsValue {
public:
    enum class Kind { string, integer, real, boolean, date, data, array, dictionary };
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;

    DefaultsValue(std::string value) : storage_(std::move(value)) {}
    DefaultsValue(std::string_view value) : storage_(std::string(value)) {}
    DefaultsValue(const char* value) : storage_(std::string(value)) {}
    DefaultsValue(bool value) : storage_(value) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) DefaultsValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
    template <std::floating_point T> DefaultsValue(T value) : storage_(static_cast<double>(value)) {}
    DefaultsValue(Date value) : storage_(value) {}
    DefaultsValue(Bytes value) : storage_(std::move(value)) {}
    DefaultsValue(Array value) : storage_(std::move(value)) {}
    DefaultsValue(Dictionary value) : storage_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // The value when it is of kind T (std::string, std::int64_t, double, bool, Date,
    // Bytes, Array, Dictionary), else nullptr. The pointer lives as long as this value
    // is neither changed nor destroyed.
    template <typename T> const T* getIf() const { return std::get_if<T>(&storage_); }
    template <typename T> bool is() const { return std::holds_alternative<T>(storage_); }

    bool operator==(const DefaultsValue&) const = default;

private:
    // Same order as Kind.
    std::variant<std::string, std::int64_t, double, bool, Date, Bytes, Array, Dictionary> storage_;
};

} // namespace wendar
