/*
 * Sends standard output to a temporary file while the object lives, so a test can read it back
 * with text(). The destructor reads the file, restores the saved descriptor, and writes the text
 * out to the real standard output.
 */
#include "tests/support/CapturedStandardOutput.h"

#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace wendar::test {

CapturedStandardOutput::CapturedStandardOutput()
    : folder_(std::make_unique<TemporaryDirectory>("wendar-stdout-")), path_(folder_->file("stdout.txt")) {
    // Both C++ and C buffers are flushed first, so text written earlier reaches the real output
    // and not the file.
    std::cout.flush();
    std::fflush(stdout);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
        throw std::runtime_error("cannot create " + path_);
    }
    savedOutput_ = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
}

CapturedStandardOutput::~CapturedStandardOutput() {
    // The file is read before the descriptor is restored, so the final flush inside text() still
    // lands in the file.
    const std::string captured = text();
    ::dup2(savedOutput_, STDOUT_FILENO);
    ::close(savedOutput_);
    std::cout << captured << std::flush;
}

std::string CapturedStandardOutput::text() const {
    std::cout.flush();
    std::fflush(stdout);
    return fileContents(path_);
}

} // namespace wendar::test
