/*
 * Builds the codec's error values through three factories, each of which fixes which fields carry
 * meaning. It also renders each case as the text written to the log.
 */
#include "shared/sshprotocol/KestroSSHSocketMessageError.h"

namespace wendar {

KestroSSHSocketMessageError::KestroSSHSocketMessageError(Case errorCase, uint8_t messageType,
                                                         std::string failureText)
    : case_(errorCase), messageType_(messageType), failureText_(std::move(failureText)) {
    // The text is formatted once, here, so that what() can return a pointer that lives as long as
    // the error itself.
    text_ = text();
}

KestroSSHSocketMessageError KestroSSHSocketMessageError::unknownMessageType(uint8_t type) {
    return KestroSSHSocketMessageError(Case::unknownMessageType, type, {});
}

KestroSSHSocketMessageError KestroSSHSocketMessageError::encodingFailure(std::string text) {
    return KestroSSHSocketMessageError(Case::encodingFailure, 0, std::move(text));
}

KestroSSHSocketMessageError KestroSSHSocketMessageError::truncatedPayload() {
    return KestroSSHSocketMessageError(Case::truncatedPayload, 0, {});
}

std::string KestroSSHSocketMessageError::text() const {
    switch (case_) {
    case Case::unknownMessageType:
        return "unknownMessageType(" + std::to_string(messageType_) + ")";
    case Case::encodingFailure:
        return "encodingFailure(\"" + failureText_ + "\")";
    case Case::truncatedPayload:
        break;
    }
    // Reached for truncatedPayload; returning after the switch also gives every path out of the
    // function a value.
    return "truncatedPayload";
}

} // namespace wendar
