#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace wendar {

// The one base of the system's errors: every error type of the session, of the
// link to KestroSSH, of the services and of the IPC layer derives from it and
// gives text(), the form our log lines show (for the error
// enumerations: the case name with its payload in parentheses, e.g.
// posixFailure(code: 9, context: "dup socket"); for error objects of a
// service: their domain, code and description). what() stays the text a user
// reads. describeError() shows any of them.
class Error : public std::exception {
public:
    virtual std::string text() const = 0;
};

// An error as the log lines show it: Error::text() for the system's errors,
// what() for anything else, "unknown error" for what is not an exception.
std::string describeError(const std::exception& error);
std::string describeError(std::exception_ptr error);

// A text payload as the error enumerations write it in log lines: in double
// quotes, with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t, others as \u{X}), so one error stays on one line.
std::string quotedErrorPayload(std::string_view text);

} // namespace wendar
