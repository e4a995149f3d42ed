#pragma once

#include <functional>
#include <string>

namespace wendar::test {

// How a fixture that writes into the home folder behaves where no
// PrivateHomeFolder covers it. Runs attempt on a thread of its own whose view of
// the file system has the folder standIn mounted over home (the home folder the
// password database names, a PrivateHomeFolder's), so that whatever the attempt
// writes into the home anyway lands in standIn, never in the running user's
// files. The result is what attempt returns (say, what it wrote), the text of
// the std::logic_error it throws (a refusal), "covered" when the home still
// counts as covered there, or why standIn could not be put over the home.
std::string outcomeWithTheHomeUncovered(const std::string& home, const std::string& standIn,
                                        const std::function<std::string()>& attempt);

// Moves the calling thread into a mount namespace of its own (private, so
// nothing reaches the machine's) and mounts the folder standIn over home there.
// Returns why it could not, or nothing.
std::string putOverTheHome(const std::string& home, const std::string& standIn);

} // namespace wendar::test
