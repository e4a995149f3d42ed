/*
 * Log form of the error: the case name around its quoted payload.
 */
#include "app/session/BrowserSessionRemoteCommandError.h"

#include "platform/errors/Error.h"

namespace wendar {

std::string BrowserSessionRemoteCommandError::text() const {
    return "executionFailed(" + quotedErrorPayload(text_) + ")";
}

} // namespace wendar
