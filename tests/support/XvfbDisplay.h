#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace wendar::test {

class ChildProcess;
class ScopedEnvironmentVariable;
class TemporaryDirectory;

// An Xvfb server on a display number that Xvfb picks itself among the free
// ones (so test executables running side by side never collide). DISPLAY
// names it while the object lives and comes back to its old value afterwards.
class XvfbDisplay {
public:
    // Starts a 1280x1024x24 screen; returns once the server accepts clients.
    // Throws std::runtime_error with Xvfb's messages on failure.
    XvfbDisplay();
    ~XvfbDisplay();

    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":<n>"
    const std::string& display() const { return display_; }
    // The server process.
    pid_t pid() const;

private:
    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
    std::unique_ptr<ScopedEnvironmentVariable> displayVariable_;
};

} // namespace wendar::test
