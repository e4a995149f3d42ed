#pragma once

#include <string_view>

namespace wendar::test {

// Whether part occurs anywhere in text (a log, a program's output).
inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

} // namespace wendar::test
