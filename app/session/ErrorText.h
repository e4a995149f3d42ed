#pragma once

// The session shows errors through the system's one error base.
#include "platform/errors/Error.h"

namespace wendar {

// The text a user reads for an error: its what(), or unknownText for an error
// that is no std::exception.
std::string localizedDescription(std::exception_ptr error, const char* unknownText = "unknown error");

} // namespace wendar
