/*
 * Reads a whole file into a string as raw bytes, either quietly giving an empty string or throwing
 * when the file cannot be opened.
 */
#include "tests/support/FileContents.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendar::test {

std::string fileContents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    // An unopened file's buffer yields no bytes, so the result is then empty.
    text << file.rdbuf();
    return text.str();
}

std::string existingFileContents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace wendar::test
