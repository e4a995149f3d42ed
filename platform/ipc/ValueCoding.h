#pragma once

// Conversion between Value and GVariant, and between GError and IpcError.
// Internal to the IPC layer and the services.

#include "platform/ipc/InterfaceDeclaration.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/Value.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace wendar::ipc {

// A new floating GVariant of the declared type. Descriptors are duplicated into
// fds (at most one list per message). Throws IpcError(unexpectedValue) when
// the value does not fit the type.
GVariant* encodeValue(const Value& value, const GVariantType* type, GUnixFDList* fds);
// The values of a call or reply, as the tuple of the declared signatures.
GVariant* encodeValues(const Values& values, const std::vector<ArgumentDeclaration>& declaration,
                       GUnixFDList* fds);

// Reads a wire value as the declared type. Descriptors are duplicated out of
// fds, so the values are independent of the message they came in. Throws
// IpcError(unexpectedValue) for a value that does not fit the declaration.
Value decodeValue(GVariant* variant, const GVariantType* declared, GUnixFDList* fds);
Values decodeValues(GVariant* tuple, const std::vector<ArgumentDeclaration>& declaration, GUnixFDList* fds);

// An error that GIO reported: a remote error of ours decodes to the service's
// own (domain, code, description); any other remote error keeps its D-Bus
// error name as the domain; a local error uses its GLib domain.
IpcError errorFromGError(const GError* error);

} // namespace wendar::ipc
