/*
 * Wraps one argument in double quotes and escapes " ` $ and backslash. For example, a"b becomes
 * "a\\"b" and a\b becomes "a\\\\b".
 */
#include "tests/support/ActivationExecArgument.h"

namespace wendar::test {

std::string activationExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            quoted += "\\\\";
            quoted += c;
            break;
        case '\\':
            quoted += "\\\\\\\\";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

} // namespace wendar::test
