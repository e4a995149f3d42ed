/*
 * Turns any exception into the text log lines show, and quotes text payloads so they stay on one
 * line.
 */
#include "platform/errors/Error.h"

#include <cstdio>

namespace wendar {

std::string describeError(const std::exception& error) {
    // The system's errors give text(); every other exception falls back to what().
    if (auto* e = dynamic_cast<const Error*>(&error)) {
        return e->text();
    }
    return error.what();
}

std::string describeError(std::exception_ptr error) {
    try {
        // Rethrowing lets the catch clauses sort the exception; anything not derived from
        // std::exception becomes "unknown error".
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string quotedErrorPayload(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escape[12];
                std::snprintf(escape, sizeof escape, "\\u{%X}",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += escape;
            } else {
                quoted += c;
            }
        }
    }
    quoted += '"';
    return quoted;
}

} // namespace wendar
