#pragma once

#include <string>

namespace wendar::test {

// The whole content of a file, as bytes; empty when it cannot be read.
std::string fileContents(const std::string& path);

// The whole content of a file that must be there: throws "cannot read <path>"
// when it cannot be opened.
std::string existingFileContents(const std::string& path);

} // namespace wendar::test
