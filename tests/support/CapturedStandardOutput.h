#pragma once

#include <memory>
#include <string>

namespace wendar::test {

class TemporaryDirectory;

// Standard output goes to a file while the object lives, and can be read at any
// time, so a test can wait for a line to appear instead of waiting a fixed time.
// The text is written to the real standard output again at the end.
class CapturedStandardOutput {
public:
    CapturedStandardOutput();
    ~CapturedStandardOutput();
    CapturedStandardOutput(const CapturedStandardOutput&) = delete;
    CapturedStandardOutput& operator=(const CapturedStandardOutput&) = delete;

    // Everything written so far.
    std::string text() const;
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    std::unique_ptr<TemporaryDirectory> folder_;
    std::string path_;
    int savedOutput_ = -1;
};

} // namespace wendar::test
