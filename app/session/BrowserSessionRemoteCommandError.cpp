#include "app/session/BrowserSessionRemoteCommandError.h"

#include "app/session/ErrorTextForm.h"

namespace wendar {

std::string BrowserSessionRemoteCommandError::text() const {
    return "executionFailed(" + quotedErrorPayload(text_) + ")";
}

} // namespace wendar
