/*
 * Converts between Value trees and GVariants by walking the declared GVariantType recursively.
 * Maybe, variant, bytestring, dictionary, array and tuple types are handled as containers, and the
 * remaining basic types are chosen by their first type character. Inside "v" no type is declared,
 * so encodeInferred picks one from the Value's kind and decodeInferred reads the type the variant
 * carries; an empty "av" stands for null both ways. Descriptors travel as indices into a
 * GUnixFDList. ChildList frees partly built children whenever a mismatch throws
 * IpcError(unexpectedValue).
 */
#include "platform/ipc/ValueCoding.h"

#include "platform/ipc/GlibPtr.h"

#include <unistd.h>

#include <limits>

namespace wendar::ipc {

namespace {

// Being noreturn lets functions such as encodeInferred end on this call without a return
// statement.
[[noreturn]] void throwUnexpected() { throw IpcError::failure(IpcError::Failure::unexpectedValue); }

// Accepts only the two integer kinds and widens them to int64, so a double or string throws even
// when it holds a whole number.
std::int64_t integerOf(const Value& value) {
    if (value.kind() != Value::Kind::int32 && value.kind() != Value::Kind::int64) {
        throwUnexpected();
    }
    return value.asInt64();
}

// Range check before narrowing: for guint8, 300 and -1 both throw and 255 passes. For guint64 only
// the sign is checked, because int64_t(UINT64_MAX) would be -1 and every value would fail; any
// non-negative int64 fits.
template <typename T> T checkedInteger(const Value& value) {
    std::int64_t v = integerOf(value);
    if constexpr (std::is_same_v<T, guint64>) {
        if (v < 0) {
            throwUnexpected();
        }
    } else {
        if (v < std::int64_t(std::numeric_limits<T>::min()) || v > std::int64_t(std::numeric_limits<T>::max())) {
            throwUnexpected();
        }
    }
    return static_cast<T>(v);
}

// GVariant strings must be valid UTF-8. With an explicit length, validation also fails on an
// embedded NUL, which c_str() would otherwise cut short.
GVariant* stringVariant(const std::string& s) {
    if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) {
        throwUnexpected();
    }
    return g_variant_new_string(s.c_str());
}

// g_unix_fd_list_append duplicates the descriptor, so the FileHandle keeps its own, and the handle
// value sent is the list index. Without a list or a valid handle there is nothing to send, so it
// throws.
GVariant* handleVariant(const Value& value, GUnixFDList* fds) {
    const FileHandle& handle = value.asFileHandle();
    if (!fds || !handle.isValid()) {
        throwUnexpected();
    }
    GError* error = nullptr;
    int index = g_unix_fd_list_append(fds, handle.fileDescriptor(), &error);
    if (index < 0) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        throw failure;
    }
    return g_variant_new_handle(index);
}

// Maybe values are built as arrays of zero or one element, so g_variant_new_array needs the wire
// form of the declared element type, which dbusSignature gives.
GlibPtr<GVariantType> wireType(const GVariantType* declared) {
    GlibPtr<char> declaredSignature(g_variant_type_dup_string(declared));
    return GlibPtr<GVariantType>(g_variant_type_new(dbusSignature(declaredSignature.get()).c_str()));
}

// Frees the children built so far when a later one does not fit.
struct ChildList {
    // Holds floating children until array() or tuple() consumes them.
    std::vector<GVariant*> children;
    ChildList() = default;
    ChildList(const ChildList&) = delete;
    // Sinking and then unreffing frees a floating child that no container took, which happens when
    // a later child throws.
    ~ChildList() {
        for (auto* child : children) {
            g_variant_unref(g_variant_ref_sink(child));
        }
    }
    // The element type is passed, so an empty list still gives a typed empty array. Clearing
    // afterwards keeps the destructor from freeing children the container now owns.
    GVariant* array(const GVariantType* wireElement) {
        GVariant* result = g_variant_new_array(wireElement, children.data(), children.size());
        children.clear();
        return result;
    }
    GVariant* tuple() {
        GVariant* result = g_variant_new_tuple(children.data(), children.size());
        children.clear();
        return result;
    }
};

// True for an empty array as well, so [] goes as "as" and stays distinct from null's empty "av".
bool allStrings(const Array& array) {
    for (const auto& member : array) {
        if (member.kind() != Value::Kind::string) {
            return false;
        }
    }
    return true;
}

// The type that a value takes where no type is declared (inside "v"). An
// empty "av" stands for null, so an array that could be empty goes as "as".
GVariant* encodeInferred(const Value& value, GUnixFDList* fds) {
    switch (value.kind()) {
    case Value::Kind::null:
        // An empty "av" is the null marker that decodeInferred turns back into Value().
        return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    case Value::Kind::boolean:
        return g_variant_new_boolean(value.asBool());
    case Value::Kind::int32:
        return g_variant_new_int32(value.asInt32());
    case Value::Kind::int64:
        return g_variant_new_int64(value.asInt64());
    case Value::Kind::floating:
        return g_variant_new_double(value.asDouble());
    case Value::Kind::string:
        return stringVariant(value.asString());
    case Value::Kind::bytes:
        return encodeValue(value, G_VARIANT_TYPE_BYTESTRING, fds);
    case Value::Kind::fileHandle:
        return handleVariant(value, fds);
    case Value::Kind::array:
        // ["a","b"] and [] go as "as". ["a", 1] goes as "av", where each member infers its own
        // type.
        return encodeValue(value, allStrings(value.asArray()) ? G_VARIANT_TYPE_STRING_ARRAY : G_VARIANT_TYPE("av"),
                           fds);
    case Value::Kind::dictionary:
        // A dictionary goes as "a{sv}", whose string keys encodeValue checks.
        return encodeValue(value, G_VARIANT_TYPE_VARDICT, fds);
    }
    // Reached only when kind() yields a value outside the enum.
    throwUnexpected();
}

Value decodeInferred(GVariant* variant, GUnixFDList* fds) {
    // Only an empty "av" means null; a non-empty "av" decodes as an array.
    if (g_variant_is_of_type(variant, G_VARIANT_TYPE("av")) && g_variant_n_children(variant) == 0) {
        return Value();
    }
    return decodeValue(variant, g_variant_get_type(variant), fds);
}

} // namespace

// Order matters: "v" and maybe types come first. "ay" is checked before the general array case so
// bytes go as one fixed array. Dictionary arrays are split from plain arrays inside the array
// case.
GVariant* encodeValue(const Value& value, const GVariantType* type, GUnixFDList* fds) {
    if (g_variant_type_equal(type, G_VARIANT_TYPE_VARIANT)) {
        return g_variant_new_variant(encodeInferred(value, fds));
    }
    if (g_variant_type_is_maybe(type)) {
        const GVariantType* element = g_variant_type_element(type);
        ChildList list;
        // Null gives zero children, an empty maybe on the wire; any other value gives one child of
        // the element type.
        if (!value.isNull()) {
            list.children.push_back(encodeValue(value, element, fds));
        }
        return list.array(wireType(element).get());
    }
    if (g_variant_type_equal(type, G_VARIANT_TYPE_BYTESTRING)) {
        const Bytes& bytes = value.asBytes();
        return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    }
    if (g_variant_type_is_array(type)) {
        const GVariantType* element = g_variant_type_element(type);
        ChildList list;
        if (g_variant_type_is_dict_entry(element)) {
            const GVariantType* entryValue = g_variant_type_value(element);
            // Dictionary is keyed by std::string, so only string-keyed dictionaries can be
            // encoded.
            if (!g_variant_type_equal(g_variant_type_key(element), G_VARIANT_TYPE_STRING)) {
                throwUnexpected();
            }
            for (const auto& [name, member] : value.asDictionary()) {
                // The key is floating and not yet in the list. If the member throws, the catch
                // sinks and frees it before rethrowing; once the dict entry is built, the entry
                // owns both.
                GVariant* key = stringVariant(name);
                GVariant* encodedMember = nullptr;
                try {
                    encodedMember = encodeValue(member, entryValue, fds);
                } catch (...) {
                    g_variant_unref(g_variant_ref_sink(key));
                    throw;
                }
                list.children.push_back(g_variant_new_dict_entry(key, encodedMember));
            }
        } else {
            for (const auto& member : value.asArray()) {
                list.children.push_back(encodeValue(member, element, fds));
            }
        }
        return list.array(wireType(element).get());
    }
    if (g_variant_type_is_tuple(type)) {
        const Array& members = value.asArray();
        // A tuple value is an Array with one member per item: "(si)" needs exactly two members, in
        // order.
        if (members.size() != g_variant_type_n_items(type)) {
            throwUnexpected();
        }
        ChildList list;
        const GVariantType* memberType = g_variant_type_first(type);
        for (const auto& member : members) {
            list.children.push_back(encodeValue(member, memberType, fds));
            memberType = g_variant_type_next(memberType);
        }
        return list.tuple();
    }
    // Container types are handled above, so only basic types reach this switch.
    switch (g_variant_type_peek_string(type)[0]) {
    case 'b':
        return g_variant_new_boolean(value.asBool());
    case 'y':
        return g_variant_new_byte(checkedInteger<guint8>(value));
    case 'n':
        return g_variant_new_int16(checkedInteger<gint16>(value));
    case 'q':
        return g_variant_new_uint16(checkedInteger<guint16>(value));
    case 'i':
        return g_variant_new_int32(checkedInteger<gint32>(value));
    case 'u':
        return g_variant_new_uint32(checkedInteger<guint32>(value));
    case 'x':
        // Any integer fits "x", so integerOf's kind check is the only test.
        return g_variant_new_int64(integerOf(value));
    case 't':
        return g_variant_new_uint64(checkedInteger<guint64>(value));
    case 'd':
        if (value.kind() == Value::Kind::floating) {
            return g_variant_new_double(value.asDouble());
        }
        // An integer is accepted for "d": 3 becomes 3.0.
        return g_variant_new_double(double(integerOf(value)));
    case 's':
        return stringVariant(value.asString());
    case 'h':
        return handleVariant(value, fds);
    default:
        // Basic types not listed, such as 'o' and 'g', throw here.
        throwUnexpected();
    }
}

GVariant* encodeValues(const Values& values, const std::vector<ArgumentDeclaration>& declaration,
                       GUnixFDList* fds) {
    // A count mismatch throws before anything is built.
    if (values.size() != declaration.size()) {
        throwUnexpected();
    }
    ChildList list;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // G_VARIANT_TYPE expects a valid type string, so each declared signature is validated
        // first.
        if (!g_variant_type_string_is_valid(declaration[i].signature.c_str())) {
            throwUnexpected();
        }
        list.children.push_back(encodeValue(values[i], G_VARIANT_TYPE(declaration[i].signature.c_str()), fds));
    }
    // Gives one floating tuple: values ("x", 5) with signatures s and i give ("x", 5) of type
    // "(si)".
    return list.tuple();
}

Value decodeValue(GVariant* variant, const GVariantType* type, GUnixFDList* fds) {
    if (g_variant_type_is_maybe(type)) {
        // The wire value may be an array, since encodeValue sends maybes that way, so it can have
        // more than one child; that case is rejected.
        gsize n = g_variant_n_children(variant);
        if (n == 0) {
            return Value();
        }
        if (n > 1) {
            throwUnexpected();
        }
        GlibPtr<GVariant> inner(g_variant_get_child_value(variant, 0));
        return decodeValue(inner.get(), g_variant_type_element(type), fds);
    }
    if (g_variant_type_equal(type, G_VARIANT_TYPE_VARIANT)) {
        GlibPtr<GVariant> inner(g_variant_get_variant(variant));
        return decodeInferred(inner.get(), fds);
    }
    if (g_variant_type_equal(type, G_VARIANT_TYPE_BYTESTRING)) {
        gsize n = 0;
        // An element size of 1 matches "ay". For an empty array n is 0 and the copied range is
        // empty.
        auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(variant, &n, 1));
        return Bytes(data, data + n);
    }
    if (g_variant_type_is_array(type) && g_variant_type_is_dict_entry(g_variant_type_element(type))) {
        const GVariantType* entry = g_variant_type_element(type);
        if (!g_variant_type_equal(g_variant_type_key(entry), G_VARIANT_TYPE_STRING)) {
            throwUnexpected();
        }
        Dictionary dictionary;
        gsize n = g_variant_n_children(variant);
        for (gsize i = 0; i < n; ++i) {
            GlibPtr<GVariant> item(g_variant_get_child_value(variant, i));
            GlibPtr<GVariant> key(g_variant_get_child_value(item.get(), 0));
            GlibPtr<GVariant> member(g_variant_get_child_value(item.get(), 1));
            // A repeated key overwrites the earlier entry.
            dictionary[g_variant_get_string(key.get(), nullptr)] =
                decodeValue(member.get(), g_variant_type_value(entry), fds);
        }
        return dictionary;
    }
    if (g_variant_type_is_array(type)) {
        Array array;
        gsize n = g_variant_n_children(variant);
        array.reserve(n);
        for (gsize i = 0; i < n; ++i) {
            GlibPtr<GVariant> member(g_variant_get_child_value(variant, i));
            array.push_back(decodeValue(member.get(), g_variant_type_element(type), fds));
        }
        return array;
    }
    if (g_variant_type_is_tuple(type)) {
        Array array;
        const GVariantType* memberType = g_variant_type_first(type);
        gsize n = g_variant_n_children(variant);
        // Stops when either the children or the declared items run out; no count check is made
        // here.
        for (gsize i = 0; i < n && memberType; ++i, memberType = g_variant_type_next(memberType)) {
            GlibPtr<GVariant> member(g_variant_get_child_value(variant, i));
            array.push_back(decodeValue(member.get(), memberType, fds));
        }
        return array;
    }
    switch (g_variant_type_peek_string(type)[0]) {
    case 'b':
        return Value(bool(g_variant_get_boolean(variant)));
    case 'y':
        // Narrow types widen to int32. 'u' becomes int64 because 4294967295 does not fit int32.
        return Value(std::int32_t(g_variant_get_byte(variant)));
    case 'n':
        return Value(std::int32_t(g_variant_get_int16(variant)));
    case 'q':
        return Value(std::int32_t(g_variant_get_uint16(variant)));
    case 'i':
        return Value(std::int32_t(g_variant_get_int32(variant)));
    case 'u':
        return Value(std::int64_t(g_variant_get_uint32(variant)));
    case 'x':
        return Value(std::int64_t(g_variant_get_int64(variant)));
    case 't': {
        guint64 v = g_variant_get_uint64(variant);
        // A uint64 above INT64_MAX, such as 2^63, cannot be held in a Value and throws.
        if (v > guint64(std::numeric_limits<std::int64_t>::max())) {
            throwUnexpected();
        }
        return Value(std::int64_t(v));
    }
    case 'd':
        return Value(g_variant_get_double(variant));
    case 's':
    // Object paths and signatures come back as plain strings.
    case 'o':
    case 'g':
        return Value(std::string(g_variant_get_string(variant, nullptr)));
    case 'h': {
        gint32 index = g_variant_get_handle(variant);
        // The handle is an index into the message's fd list and is checked against its length
        // before use.
        if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) {
            throwUnexpected();
        }
        GError* error = nullptr;
        int descriptor = g_unix_fd_list_get(fds, index, &error);
        if (descriptor < 0) {
            IpcError failure = errorFromGError(error);
            g_error_free(error);
            throw failure;
        }
        // g_unix_fd_list_get returns a duplicate, which the FileHandle adopts, so it outlives the
        // message.
        return FileHandle::adopt(descriptor);
    }
    default:
        throwUnexpected();
    }
}

Values decodeValues(GVariant* tuple, const std::vector<ArgumentDeclaration>& declaration, GUnixFDList* fds) {
    gsize n = g_variant_n_children(tuple);
    // The tuple must have exactly one child per declared argument.
    if (n != declaration.size()) {
        throwUnexpected();
    }
    Values values;
    values.reserve(n);
    for (gsize i = 0; i < n; ++i) {
        if (!g_variant_type_string_is_valid(declaration[i].signature.c_str())) {
            throwUnexpected();
        }
        GlibPtr<GVariant> member(g_variant_get_child_value(tuple, i));
        values.push_back(decodeValue(member.get(), G_VARIANT_TYPE(declaration[i].signature.c_str()), fds));
    }
    return values;
}

IpcError errorFromGError(const GError* error) {
    // A missing GError still yields an IpcError, in the IPC domain with code 0.
    if (!error) {
        return IpcError(IpcError::ipcDomain, 0, "Unknown error");
    }
    if (g_dbus_error_is_remote_error(error)) {
        GlibPtr<char> name(g_dbus_error_get_remote_error(error));
        // The error is const and stripping the remote prefix changes it, so a copy is stripped
        // instead.
        GError* copy = g_error_copy(error);
        g_dbus_error_strip_remote_error(copy);
        std::string message = copy->message ? copy->message : "";
        g_error_free(copy);
        // Only an error under our own D-Bus name whose message decodes returns the service's
        // original error; otherwise the D-Bus name becomes the domain.
        if (std::string_view(name.get()) == IpcError::dbusErrorName) {
            if (auto decoded = IpcError::decodeMessage(message)) {
                return *decoded;
            }
        }
        return IpcError(name.get(), error->code, message);
    }
    // A local error uses its GLib domain's quark string as the domain.
    return IpcError(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
}

} // namespace wendar::ipc
