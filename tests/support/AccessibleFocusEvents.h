#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendar::test {

// One focus event as a screen reader receives it (AT-SPI's
// object:state-changed:focused turning on): the object that got the keyboard
// focus, and the window that holds it, which the screen reader names first when
// the focus moves into another window.
struct FocusEvent {
    std::string role; // as AccessibleNode::role, such as "button" or "text box"
    std::string name;
    std::string windowRole; // "window", "dialog", "alert" or "frame"; empty when none was found
    std::string windowName;
    // Whether the object was still there to be asked when the event came:
    // an object that went at once leaves only its path.
    bool described = false;
    std::string describe() const; // "button 'OK' in alert 'Connection Failed'"
    bool isIn(const std::string& role, const std::string& name) const { return windowRole == role && windowName == name; }
};

// Listens to the focus events that this process's toolkit sends on the
// accessibility bus (the one AccessibilityTree reads: AT_SPI_BUS_ADDRESS,
// else the session bus's org.a11y.Bus), from its creation on. Each event's
// object is asked for its role, its name and its window as the event arrives,
// as a screen reader asks before it speaks.
//
// It listens on a thread of its own; the toolkit answers the questions from
// the main thread, so a test keeps the main loop turning while it waits
// (eventsOnceThey does). Create it on the main thread after the toolkit has
// started; it stops listening when it goes.
class FocusEventRecorder {
public:
    FocusEventRecorder();
    ~FocusEventRecorder();

    FocusEventRecorder(const FocusEventRecorder&) = delete;
    FocusEventRecorder& operator=(const FocusEventRecorder&) = delete;

    // The events received (and described) so far, oldest first.
    std::vector<FocusEvent> events() const;
    // Forgets the events so far: what follows is what an action brought.
    void clear();

    // The events once they satisfy the condition, waited for while the main
    // loop turns; the events as they are after the limit when they never do.
    std::vector<FocusEvent> eventsOnceThey(const std::function<bool(const std::vector<FocusEvent>&)>& condition,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Returns once every focus event that the toolkit sent before the call has
    // arrived: the toolkit's events reach the recorder in the order it sends
    // them, so the recorder waits (main loop turning) for a later one that
    // showMarker makes, by giving a shown widget the accessible name it is
    // handed. False when that never arrives.
    bool settle(const std::function<void(const std::string& marker)>& showMarker,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The events as one line each, for failure messages.
    static std::string dump(const std::vector<FocusEvent>& events);

private:
    struct Listener;
    std::unique_ptr<Listener> listener_;
};

} // namespace wendar::test
