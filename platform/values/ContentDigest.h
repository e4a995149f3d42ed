#pragma once

#include "platform/values/Base64.h"

#include <string>

namespace wendar {

// The SHA-256 digest of the bytes as 64 lowercase hexadecimal digits: a name
// that only these bytes have, for files kept by their content.
std::string sha256Hex(const Bytes& bytes);

// Whether text has the form sha256Hex gives (and so is safe as a file name).
bool isSHA256Hex(const std::string& text);

} // namespace wendar
