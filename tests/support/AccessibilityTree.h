#pragma once

#include <string>
#include <vector>

namespace wendar::test {

// What a screen reader hears of this process: the accessible objects that the
// toolkit publishes on the accessibility bus (AT-SPI), read over D-Bus as an
// assistive technology reads them. The bus is the toolkit's: the one named by
// AT_SPI_BUS_ADDRESS (see PrivateAccessibilityBus), else the one the session
// bus starts (org.a11y.Bus).
//
// The reading runs on a thread of its own while the calling (main) thread keeps
// its main loop turning, since the toolkit answers the questions from there.
struct AccessibleNode {
    int depth = 0;
    std::string role;  // AT-SPI role name, such as "push button" or "dialog"
    std::string name;  // the accessible name
    std::string describe() const; // "role 'name'" for failure messages
};

class AccessibilityTree {
public:
    // The objects of this process from its application object down, in tree
    // order (the toolkit publishes no hidden widgets). Throws std::runtime_error when
    // the accessibility bus or this process cannot be found on it.
    static std::vector<AccessibleNode> ofThisProcess();

    // The names of objects that a screen reader cannot speak properly: a
    // window, dialog or control without a name, or a name that is a widget type
    // name ("GtkImage", "gtkmm__GtkOverlay"). Empty when all is well.
    static std::vector<std::string> problems(const std::vector<AccessibleNode>& nodes);

    // True when some object has this role and this name: the check that a
    // screen shows what it should, beside problems() that checks how.
    static bool contains(const std::vector<AccessibleNode>& nodes, const std::string& role,
                         const std::string& name);

    // The tree as indented "role 'name'" lines, for failure messages.
    static std::string dump(const std::vector<AccessibleNode>& nodes);
};

} // namespace wendar::test
