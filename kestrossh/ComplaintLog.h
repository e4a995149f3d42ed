#pragma once

#include "kestrossh/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

namespace wendar::kestrossh {

// Lines that what the application sends makes KestroSSH log: what it sent
// wrong (a message that cannot be decoded, an answer to no question) and the
// lines of its requests, whether they fail (an agent socket that is missing,
// a local port in use) or not (a forward set up or stopped, a login). The
// application decides how many come: a misframed stream reads as millions of
// bad frames, of one kind or of several mixed, it may ask for the same failing
// forward again and again, and a line for each would fill the disk. So do the
// lines that local programs make, connecting to a forward's port as fast as
// they like (a page that reconnects to a stopped backend), and those of the
// commands a lost connection fails. (Texts the application chose go in a line
// shortened, see shortened() in Log.h.)
//
// So a run of the same line is logged once and then only counted (the count
// goes in one line when the run ends), and all lines together are held to a
// burst and then a few a second. The first line of each kind is logged at
// once all the same; the kinds are the owner's few names, never the peer's.
// What is held back is counted and told in one line as soon as the bound
// lets a line through again. A run that no message ends (lines of channels
// and logins come on their own) is ended once it has been quiet a moment.
// Lives on the event loop's thread.
class ComplaintLog {
public:
    static constexpr double burstLines = 10;
    static constexpr double linesPerSecond = 2;
    static constexpr std::chrono::milliseconds runQuietFor{1000};

    explicit ComplaintLog(EventLoop& loop) : loop_(loop) {}
    ~ComplaintLog();
    ComplaintLog(const ComplaintLog&) = delete;
    ComplaintLog& operator=(const ComplaintLog&) = delete;

    // kind names the line without its details (a request id, a port, a host).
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
    // Ends the run once no line has come to it for runQuietFor.
    void endRunWhenQuiet();

    EventLoop& loop_;
    std::set<std::string> kindsSeen_;
    std::string runLine_;
    bool runLogged_ = false;
    uint64_t runRepeats_ = 0;
    double lines_ = burstLines;
    Clock::time_point linesCountedAt_ = Clock::now();
    uint64_t heldBack_ = 0;
    EventLoop::TimerId heldBackTimer_ = 0;
    EventLoop::TimerId runTimer_ = 0;
    uint64_t runRepeatsAtTimer_ = 0;
};

} // namespace wendar::kestrossh
