#pragma once

#include <memory>
#include <string>

namespace wendar::test {

class ChildProcess;
class TemporaryDirectory;

// A window manager (Openbox) on the program's X display (DISPLAY), as a
// desktop has one: it manages every window, decides which one gets the
// keyboard when a window is mapped, and activates a window that asks for it
// (_NET_ACTIVE_WINDOW). Without one, nobody but the program itself gives a new
// window the X input focus. Its files (configuration, cache, log) live in a
// folder of its own, never in the home. Returns once it manages the screen;
// stops it (and only it) when it goes. Throws std::runtime_error when it does
// not start.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();

    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    std::unique_ptr<TemporaryDirectory> folder_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace wendar::test
