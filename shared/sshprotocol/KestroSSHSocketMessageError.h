#pragma once

#include "platform/errors/Error.h"

#include <cstdint>
#include <string>

namespace wendar {

// The one error of the binary codec between the application and KestroSSH.
// Thrown by the encoder (encodingFailure) and the decoder (unknownMessageType,
// truncatedPayload); a value type, cheap to copy.
class KestroSSHSocketMessageError : public Error {
public:
    enum class Case { unknownMessageType, encodingFailure, truncatedPayload };

    static KestroSSHSocketMessageError unknownMessageType(uint8_t type);
    // text is one of "Invalid UTF-8 string", "String too long", "Data too long".
    static KestroSSHSocketMessageError encodingFailure(std::string text);
    static KestroSSHSocketMessageError truncatedPayload();

    Case errorCase() const { return case_; }
    // The type byte of unknownMessageType (0 for an empty payload); 0 otherwise.
    uint8_t messageType() const { return messageType_; }
    // The text of encodingFailure; empty otherwise.
    const std::string& failureText() const { return failureText_; }

    // The form written to the log: the case name, then the byte in decimal or the
    // text in double quotes in parentheses, e.g. unknownMessageType(143),
    // encodingFailure("String too long"), truncatedPayload.
    std::string text() const override;
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const KestroSSHSocketMessageError& other) const {
        return case_ == other.case_ && messageType_ == other.messageType_ && failureText_ == other.failureText_;
    }

private:
    KestroSSHSocketMessageError(Case errorCase, uint8_t messageType, std::string failureText);

    Case case_;
    uint8_t messageType_;
    std::string failureText_;
    std::string text_;
};

} // namespace wendar
