#pragma once

#include "platform/ipc/FileHandle.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendar::ipc {

class Value;
using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

// One value that crosses the bus: the argument and reply values of every
// service method. Where the interface declares a type the value is encoded as
// that type ("s", "i", "ay", "ms", "h", ...); inside a dictionary ("a{sv}") or
// a variant the type follows the value: null is an empty maybe, an array is
// "av", an int32 is "i", an int64 is "x".
//
// Optional values travel as D-Bus maybe types: null is "nothing".
//
// The typed accessors throw IpcError(unexpectedValue) when the value is of
// another kind, so a caller that trusts a reply's shape needs no checks of its
// own and a malformed reply still ends in an error, never in a crash.
class Value {
public:
    enum class Kind { null, boolean, int32, int64, floating, string, bytes, fileHandle, array, dictionary };

    Value() = default;
    Value(std::nullopt_t) {}
    Value(bool v) : data_(v) {}
    Value(std::int32_t v) : data_(v) {}
    Value(std::int64_t v) : data_(v) {}
    Value(std::uint16_t v) : data_(std::int32_t(v)) {}
    Value(double v) : data_(v) {}
    Value(std::string v) : data_(std::move(v)) {}
    Value(const char* v) : data_(std::string(v)) {}
    Value(Bytes v) : data_(std::move(v)) {}
    Value(FileHandle v) : data_(std::move(v)) {}
    Value(Array v) : data_(std::move(v)) {}
    Value(Dictionary v) : data_(std::move(v)) {}
    Value(const std::vector<std::string>& strings);
    template <typename T> Value(const std::optional<T>& v) {
        if (v) {
            *this = Value(*v);
        }
    }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    bool asBool() const;
    std::int32_t asInt32() const;
    // Either width of integer.
    std::int64_t asInt64() const;
    double asDouble() const;
    const std::string& asString() const;
    const Bytes& asBytes() const;
    const FileHandle& asFileHandle() const;
    const Array& asArray() const;
    const Dictionary& asDictionary() const;

    // null gives nullopt; any other kind than the named one throws.
    std::optional<std::string> asOptionalString() const;
    std::optional<Bytes> asOptionalBytes() const;
    std::optional<FileHandle> asOptionalFileHandle() const;
    // An array whose every element is a string.
    std::vector<std::string> asStringArray() const;

    bool operator==(const Value& other) const { return data_ == other.data_; }

private:
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes, FileHandle, Array,
                 Dictionary>
        data_;
};

// The values of one call's arguments or one reply, in declaration order.
using Values = std::vector<Value>;

} // namespace wendar::ipc
