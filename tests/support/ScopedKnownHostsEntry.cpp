/*
 * Checks that the entry is one line and passes it, with a line feed added, to a
 * ScopedUserSSHFileText on known_hosts.
 */
#include "tests/support/ScopedKnownHostsEntry.h"

#include <stdexcept>

namespace wendar::test {

std::string ScopedKnownHostsEntry::checked(const std::string& line) {
    if (line.empty() || line.find('\n') != std::string::npos) {
        throw std::invalid_argument("a known_hosts entry is one non-empty line");
    }
    return line + "\n";
}

// Relies on line_ being declared before text_: checked reads line_ after the move.
ScopedKnownHostsEntry::ScopedKnownHostsEntry(std::string line)
    : line_(std::move(line)), text_("known_hosts", checked(line_)) {}

ScopedKnownHostsEntry::ScopedKnownHostsEntry(std::string line, const std::string& homeFolder)
    : line_(std::move(line)), text_("known_hosts", checked(line_), homeFolder) {}

} // namespace wendar::test
