/*
 * Implements Value's typed accessors. Each reads the variant's one held alternative and throws
 * IpcError(unexpectedValue) for any other, so asking for the wrong kind ends in an exception. The
 * optional accessors map null to nullopt first and otherwise use the strict accessor. asInt64 also
 * widens an int32.
 */
#include "platform/ipc/Value.h"

#include "platform/ipc/IpcError.h"

namespace wendar::ipc {

namespace {

// std::get_if gives null when data holds another alternative, and that case throws the IPC error.
template <typename T, typename V> const T& get(const V& data) {
    if (auto* value = std::get_if<T>(&data)) {
        return *value;
    }
    throw IpcError::failure(IpcError::Failure::unexpectedValue);
}

} // namespace

// Each string becomes its own string Value in an Array, so the result is an ordinary array that
// asStringArray reads back.
Value::Value(const std::vector<std::string>& strings) {
    Array array;
    array.reserve(strings.size());
    for (const auto& s : strings) {
        array.emplace_back(s);
    }
    data_ = std::move(array);
}

bool Value::asBool() const { return get<bool>(data_); }
std::int32_t Value::asInt32() const { return get<std::int32_t>(data_); }
std::int64_t Value::asInt64() const {
    // An int32 is widened first, so both widths pass: Value(std::int32_t(7)).asInt64() gives 7,
    // while a string still throws.
    if (auto* narrow = std::get_if<std::int32_t>(&data_)) {
        return *narrow;
    }
    return get<std::int64_t>(data_);
}
double Value::asDouble() const { return get<double>(data_); }
const std::string& Value::asString() const { return get<std::string>(data_); }
const Bytes& Value::asBytes() const { return get<Bytes>(data_); }
const FileHandle& Value::asFileHandle() const { return get<FileHandle>(data_); }
const Array& Value::asArray() const { return get<Array>(data_); }
const Dictionary& Value::asDictionary() const { return get<Dictionary>(data_); }

std::optional<std::string> Value::asOptionalString() const {
    if (isNull()) {
        return std::nullopt;
    }
    return asString();
}

std::optional<Bytes> Value::asOptionalBytes() const {
    if (isNull()) {
        return std::nullopt;
    }
    return asBytes();
}

std::optional<FileHandle> Value::asOptionalFileHandle() const {
    if (isNull()) {
        return std::nullopt;
    }
    return asFileHandle();
}

// asArray throws for a non-array, and asString throws on the first non-string element, so a mixed
// array gives no partial result.
std::vector<std::string> Value::asStringArray() const {
    std::vector<std::string> strings;
    for (const auto& element : asArray()) {
        strings.push_back(element.asString());
    }
    return strings;
}

} // namespace wendar::ipc
