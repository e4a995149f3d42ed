#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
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
    // The role's name as the toolkit gives it, such as "button" or "dialog";
    // "password text" for a field whose text screen readers keep secret.
    std::string role;
    std::string name;  // the accessible name
    // The AT-SPI states that a screen reader announces of a control, by their
    // AT-SPI names: "default", "checked", "selected", "expanded", "focusable",
    // "sensitive", "showing", "modal", "has popup".
    // "focused" on the one object that has the keyboard focus.
    std::set<std::string> states;
    std::string describe() const; // "role 'name'" for failure messages
    bool has(const std::string& state) const { return states.contains(state); }
};

// A node that the toolkit (GTK or libadwaita) makes and publishes on its own,
// which the application cannot name or hide, and why. A test keeps such nodes
// in a short list of its own; they are matched by role and name.
struct ToolkitOwnedNode {
    std::string role;
    std::string name;
    std::string reason;
};

class AccessibilityTree {
public:
    // The objects of this process from its application object down, in tree
    // order (the toolkit publishes no hidden widgets). Throws std::runtime_error when
    // the accessibility bus or this process cannot be found on it.
    static std::vector<AccessibleNode> ofThisProcess();

    // The objects that a screen reader cannot speak properly, anywhere in the
    // tree (inside controls too): a window, dialog or control without a name;
    // a name that is a widget type name ("GtkImage", "gtkmm__GtkOverlay") or
    // "(None)"; a name that still shows a mnemonic underscore or says its text
    // twice ("_Copy Text Copy Text"); a control inside a control of the same
    // role and name, which a screen reader speaks twice. Nodes of the toolkit's
    // own that the caller lists are left out. Empty when all is well.
    static std::vector<std::string> problems(const std::vector<AccessibleNode>& nodes,
                                             const std::vector<ToolkitOwnedNode>& toolkitOwned = {});

    // The nodes of the subtree that starts at `root` (an index into nodes).
    static std::vector<AccessibleNode> subtree(const std::vector<AccessibleNode>& nodes, size_t root);

    // The index of the first node with this role and name, or nodes.size().
    static size_t find(const std::vector<AccessibleNode>& nodes, const std::string& role, const std::string& name);

    // The index of the object that has the keyboard focus (what a screen reader
    // announces), or nodes.size() when none has it.
    static size_t focused(const std::vector<AccessibleNode>& nodes);

    // True when some object has this role and this name: the check that a
    // screen shows what it should, beside problems() that checks how.
    static bool contains(const std::vector<AccessibleNode>& nodes, const std::string& role,
                         const std::string& name);
    // True when every (role, name) pair is some object's.
    static bool containsAll(const std::vector<AccessibleNode>& nodes,
                            const std::vector<std::pair<std::string, std::string>>& roleNamePairs);

    // The tree as indented "role 'name' [states]" lines, for failure messages.
    static std::string dump(const std::vector<AccessibleNode>& nodes);

    // The address of the bus that the toolkit publishes on (see the class
    // comment). Throws std::runtime_error when there is none.
    static std::string busAddress();
};

// The tree of this process once it shows what a screen should, read again as
// the main loop turns: the toolkit publishes a window or popover that has just
// been mapped, and a change to a control, a moment later. The last tree read
// when it never does (after waitFor's limit), for the caller's checks to
// report. Main thread.
std::vector<AccessibleNode>
treeOnceItShows(const std::function<bool(const std::vector<AccessibleNode>&)>& shows);

} // namespace wendar::test
