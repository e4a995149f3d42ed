#pragma once

#include "kestrossh/EventLoop.h"

#include <cstdint>
#include <set>
#include <string>

namespace wendar::kestrossh {

// Lines that tell what the application sent wrong (a message that cannot be
// decoded, an answer to no question). The application decides how many come:
// a misframed stream reads as millions of bad frames, of one kind or of
// several mixed, and a line for each would fill the disk.
//
// So a run of the same line is logged once and then only counted (the count
// goes in one line when the run ends), and all lines together are held to a
// burst and then a few a second. The first line of each kind is logged at
// once all the same; the kinds are the owner's few names, never the peer's.
// What is held back is counted and told in one line as soon as the bound
// lets a line through again. Lives on the event loop's thread.
class ComplaintLog {
public:
    static constexpr double burstLines = 10;
    static constexpr double linesPerSecond = 2;

    explicit ComplaintLog(EventLoop& loop) : loop_(loop) {}
    ~ComplaintLog();
    ComplaintLog(const ComplaintLog&) = delete;
    ComplaintLog& operator=(const ComplaintLog&) = delete;

    // kind names the complaint without its details (a request id, say).
    void log(const std::string& kind, const std::string& line);
    // Something else came between: a line logged after this starts a new run.
    void endRun();
    // The end: what is still untold is logged now, bound or not.
    void flush();

private:
    using Clock = EventLoop::Clock;

    // Logs the run's count, within the bound unless unbound.
    void closeRun(bool unbound);
    // Takes one line from the bound; false when none is left for now.
    bool takeLine();
    void tellHeldBack();
    // Tells the held-back count once the bound lets a line through again,
    // also when no other complaint comes to take it out.
    void tellHeldBackLater();
    void holdBack(uint64_t complaints);

    EventLoop& loop_;
    std::set<std::string> kindsSeen_;
    std::string runLine_;
    bool runLogged_ = false;
    uint64_t runRepeats_ = 0;
    double lines_ = burstLines;
    Clock::time_point linesCountedAt_ = Clock::now();
    uint64_t heldBack_ = 0;
    EventLoop::TimerId heldBackTimer_ = 0;
};

} // namespace wendar::kestrossh
