/*
 * Logs a line at once, then only counts identical repeats; endRun or a different line writes their
 * count in one line and starts afresh.
 */
#include "kestrossh/RepeatedLogLine.h"

#include "kestrossh/Log.h"

namespace wendar::kestrossh {

void RepeatedLogLine::log(const std::string& text) {
    if (!text_.empty() && text == text_) {
        ++repeats_;
        return;
    }
    endRun();
    logLine(text);
    text_ = text;
}

void RepeatedLogLine::endRun() {
    if (repeats_ > 0) {
        logLine(text_ + " (the same " + std::to_string(repeats_) + " more times in a row)");
    }
    text_.clear();
    repeats_ = 0;
}

} // namespace wendar::kestrossh
