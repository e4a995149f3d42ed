#pragma once

#include <cstdint>
#include <string>

namespace wendar::kestrossh {

// A complaint that can come many times in a row: a misframed stream from the
// application reads as millions of empty frames, and a line for each would
// fill the disk. The first line of a run is logged at once; the repeats are
// only counted, and their count is logged in one line when the run ends (with
// another line, or when the owner says so). Lives on the event loop's thread.
class RepeatedLogLine {
public:
    RepeatedLogLine() = default;
    ~RepeatedLogLine() { endRun(); }
    RepeatedLogLine(const RepeatedLogLine&) = delete;
    RepeatedLogLine& operator=(const RepeatedLogLine&) = delete;

    void log(const std::string& text);
    // Something else came between: a line logged after this starts a new run.
    void endRun();

private:
    std::string text_;
    std::uint64_t repeats_ = 0;
};

} // namespace wendar::kestrossh
