#pragma once

#include <string>
#include <string_view>

namespace wendar {

// A text payload as the session's error enumerations write it in log lines:
// in double quotes, with quotes, backslashes and control characters escaped
// (\" \\ \n \r \t, others as \u{X}), so one error stays on one line.
std::string quotedErrorPayload(std::string_view text);

} // namespace wendar
