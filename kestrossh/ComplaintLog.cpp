/*
 * Holds complaint lines to a token bucket that refills at linesPerSecond up to burstLines, folds a
 * run of identical lines into one count line, and counts what the bucket refuses. Two loop timers
 * finish what no later call may trigger: one reports the held-back count once a token is back, and
 * the other ends a quiet run. Both callbacks capture this, so flush() cancels them before
 * destruction.
 */
#include "kestrossh/ComplaintLog.h"

#include "kestrossh/Log.h"

#include <algorithm>
#include <cmath>

namespace wendar::kestrossh {

ComplaintLog::~ComplaintLog() {
    flush();
}

void ComplaintLog::log(const std::string& kind, const std::string& line) {
    // An empty runLine_ marks no run, so an empty line never counts as a repeat.
    if (!runLine_.empty() && line == runLine_) {
        ++runRepeats_;
        if (runTimer_ == 0) {
            endRunWhenQuiet();
        }
        return;
    }
    endRun();
    runLine_ = line;
    const bool firstOfItsKind = kindsSeen_.insert(kind).second;
    // The held-back report takes its own token first, so the new line then needs a second one.
    if (heldBack_ > 0 && takeLine()) {
        tellHeldBack(); // what came before goes first
    }
    runLogged_ = takeLine() || firstOfItsKind;
    if (runLogged_) {
        logLine(line);
    } else {
        holdBack(1);
    }
}

void ComplaintLog::endRun() {
    closeRun(false);
}

void ComplaintLog::flush() {
    closeRun(true);
    tellHeldBack();
    if (heldBackTimer_ != 0) {
        loop_.cancelTimer(heldBackTimer_);
        heldBackTimer_ = 0;
    }
    if (runTimer_ != 0) {
        loop_.cancelTimer(runTimer_);
        runTimer_ = 0;
    }
}

void ComplaintLog::closeRun(bool unbound) {
    if (runRepeats_ > 0) {
        // If the run's first line was held back, its repeats join the held-back count instead of
        // following an unlogged line.
        if (runLogged_ && (unbound || takeLine())) {
            logLine(runLine_ + " (the same " + std::to_string(runRepeats_) + " more times in a row)");
        } else {
            holdBack(runRepeats_);
        }
    }
    runLine_.clear();
    runLogged_ = false;
    runRepeats_ = 0;
}

bool ComplaintLog::takeLine() {
    const Clock::time_point now = Clock::now();
    // With lines_ at 0.3 and 0.5 s elapsed, the refill gives 0.3 + 0.5 * 2 = 1.3, so a line is
    // taken and 0.3 remains.
    lines_ = std::min(burstLines,
                      lines_ + std::chrono::duration<double>(now - linesCountedAt_).count() * linesPerSecond);
    linesCountedAt_ = now;
    if (lines_ < 1) {
        return false;
    }
    lines_ -= 1;
    return true;
}

void ComplaintLog::tellHeldBack() {
    if (heldBack_ > 0) {
        logLine("left out of the log: " + std::to_string(heldBack_) +
                " more lines about what the application sent (too many at once)");
        heldBack_ = 0;
    }
}

void ComplaintLog::holdBack(uint64_t complaints) {
    heldBack_ += complaints;
    tellHeldBackLater();
}

void ComplaintLog::endRunWhenQuiet() {
    runRepeatsAtTimer_ = runRepeats_;
    runTimer_ = loop_.addTimer(runQuietFor, [this] {
        runTimer_ = 0;
        if (runRepeats_ == 0) {
            return; // ended meanwhile
        }
        if (runRepeats_ != runRepeatsAtTimer_) {
            endRunWhenQuiet(); // still going: a timer a second, not one a line
            return;
        }
        endRun();
    });
}

void ComplaintLog::tellHeldBackLater() {
    if (heldBackTimer_ != 0) {
        return;
    }
    // When the bound has one line again.
    const auto wait =
        std::chrono::milliseconds(long(std::ceil(std::max(0.0, 1 - lines_) / linesPerSecond * 1000)));
    // With lines_ at 0.3, the wait is ceil(0.7 / 2 * 1000) = 350 ms; if the callback still finds
    // no token, it re-arms rather than dropping the count.
    heldBackTimer_ = loop_.addTimer(wait, [this] {
        heldBackTimer_ = 0;
        if (heldBack_ == 0) {
            return;
        }
        if (takeLine()) {
            tellHeldBack();
        } else {
            tellHeldBackLater();
        }
    });
}

} // namespace wendar::kestrossh
