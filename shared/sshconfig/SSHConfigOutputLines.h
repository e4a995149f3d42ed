#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendar {

// One line of the SSH tool's "-G" output: a keyword and its value.
struct SSHConfigOutputLine {
    // Lower-cased, as the tool's keywords are matched without regard to case.
    std::string key;
    // Everything after the space that ends the keyword, unchanged; never empty.
    std::string value;

    bool operator==(const SSHConfigOutputLine&) const = default;
};

// The "key value" lines of the output of "ssh -G", in order. Lines end at every
// character of the newline set (LF, VT, FF, CR, NEL, and the line and paragraph
// separators), so CR LF leaves an empty line between. Leading spaces of a line
// are skipped; a line without a space after its keyword, or with nothing after
// that space, is left out. Pure; any thread.
std::vector<SSHConfigOutputLine> sshConfigOutputLines(std::string_view output);

} // namespace wendar
