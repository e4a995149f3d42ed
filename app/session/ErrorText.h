#pragma once

#include <exception>
#include <string>

namespace wendar {

// An error as the session writes it in log lines: the error enumerations of the
// session and of the link as their case name with the payload in parentheses,
// error objects of the services with their domain, code and description, and
// anything else by its what().
std::string describeError(const std::exception& error);
std::string describeError(std::exception_ptr error);

// The text a user reads for an error: its what().
std::string localizedDescription(std::exception_ptr error);

} // namespace wendar
