/*
 * Records the focus changes that this process's toolkit announces on the accessibility bus, as a
 * screen reader would hear them. A Listener runs a GMainContext and loop of its own on its own
 * thread: it connects, subscribes to focused StateChanged and accessible-name PropertyChange
 * signals, and, for each focus gain from a connection whose process ID is this process's, reads
 * the object's role and name and climbs to its nearest window-like ancestor. Events and seen names
 * sit under the listener's mutex, and the recorder's methods copy or clear them. settle() sets a
 * unique marker name and waits for its change to arrive; the listener handles signals one at a
 * time on its thread. Destruction quits that loop while turning the main thread's loop, since
 * pending calls from the listener need the toolkit to answer.
 */
#include "tests/support/AccessibleFocusEvents.h"

#include "tests/support/AccessibilityTree.h"
#include "tests/support/WaitFor.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace wendar::test {

namespace {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
// The path AT-SPI gives for "no object"; a parent at this path ends the climb to a window.
constexpr const char* nullPath = "/org/a11y/atspi/null";

// One question to the toolkit; null when it cannot answer (the object went).
GVariant* ask(GDBusConnection* bus, const std::string& sender, const std::string& path, const char* interface,
              const char* method, GVariant* parameters, const char* replyType) {
    return g_dbus_connection_call_sync(bus, sender.c_str(), path.c_str(), interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// The unwrapped value of an Accessible property, to be unreffed by the caller, or null when the
// call fails. Its type is not checked here.
GVariant* property(GDBusConnection* bus, const std::string& sender, const std::string& path, const char* name) {
    GVariant* reply = ask(bus, sender, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", accessibleInterface, name), "(v)");
    if (!reply) {
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// answered is true only when both the role and a string name were read; otherwise role and name
// stay empty.
struct Described {
    bool answered = false;
    std::string role;
    std::string name;
};

Described describeObject(GDBusConnection* bus, const std::string& sender, const std::string& path) {
    Described object;
    // The toolkit may send an event about an object a moment before it
    // publishes the object itself (as a window is shown).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Retries GetRoleName every 10 ms for up to 5 s. When it never answers, role stays null and
    // the object counts as unanswered, but Name is still asked once below.
    GVariant* role = nullptr;
    while (!(role = ask(bus, sender, path, accessibleInterface, "GetRoleName", nullptr, "(s)")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    GVariant* name = property(bus, sender, path, "Name");
    // Both answers are needed; a role without a string name leaves the object unanswered.
    if (role && name && g_variant_is_of_type(name, G_VARIANT_TYPE_STRING)) {
        const char* text = nullptr;
        g_variant_get(role, "(&s)", &text);
        object.role = text ? text : "";
        // As AccessibilityTree reads it: the role number says a field keeps its text secret.
        if (GVariant* number = ask(bus, sender, path, accessibleInterface, "GetRole", nullptr, "(u)")) {
            guint32 value = 0;
            g_variant_get(number, "(u)", &value);
            g_variant_unref(number);
            constexpr guint32 passwordTextRole = 40; // ATSPI_ROLE_PASSWORD_TEXT
            if (value == passwordTextRole) {
                object.role = "password text";
            }
        }
        // The borrowed string is copied before name is unreffed below.
        object.name = g_variant_get_string(name, nullptr);
        object.answered = true;
    }
    if (role) {
        g_variant_unref(role);
    }
    if (name) {
        g_variant_unref(name);
    }
    return object;
}

// The parent's path, but only when Parent is a (so) reference on the same connection and is not
// the null object. Every other case gives an empty string, which ends the climb in received().
std::string parentPath(GDBusConnection* bus, const std::string& sender, const std::string& path) {
    GVariant* parent = property(bus, sender, path, "Parent");
    std::string found;
    if (parent && g_variant_is_of_type(parent, G_VARIANT_TYPE("(so)"))) {
        const char* parentBus = nullptr;
        const char* parentObject = nullptr;
        g_variant_get(parent, "(&s&o)", &parentBus, &parentObject);
        if (parentBus == sender && std::string(parentObject) != nullPath) {
            found = parentObject;
        }
    }
    if (parent) {
        g_variant_unref(parent);
    }
    return found;
}

// Roles at which the climb to an enclosing window stops, named as the toolkit names them.
const std::set<std::string>& windowRoles() {
    static const std::set<std::string> roles = {"window", "dialog", "alert", "frame", "file chooser"};
    return roles;
}

} // namespace

// Shared by the recorder's thread and the listener's own. The mutex guards ready, failure, events
// and namesSeen; sendersOfThisProcess is touched only on the listener thread.
struct FocusEventRecorder::Listener {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::string failure;
    std::vector<FocusEvent> events;
    // One answer per sender, including false for a failed lookup, so each connection is asked at
    // most once.
    std::map<std::string, bool> sendersOfThisProcess;
    std::set<std::string> namesSeen; // the markers of settle() that have arrived
    // Made with the listener and released by the recorder's destructor, after the thread has
    // ended.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, false);
    GDBusConnection* bus = nullptr;
    std::thread thread;

    // A failed process-ID lookup leaves pid 0, which counts as not this process.
    bool isThisProcess(const std::string& sender) {
        if (auto known = sendersOfThisProcess.find(sender); known != sendersOfThisProcess.end()) {
            return known->second;
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
            g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 pid = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &pid);
            g_variant_unref(reply);
        }
        return sendersOfThisProcess[sender] = pid == guint32(getpid());
    }

    // Runs on the listener thread for each subscribed signal; a signal of any other shape is
    // ignored. Every string name change is recorded, from any object and any process. A focus
    // event is recorded only for a gain from this process.
    void received(const std::string& sender, const std::string& path, const std::string& member,
                  GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) {
            return;
        }
        if (member == "PropertyChange") {
            GVariant* value = nullptr;
            // Child 3 is the variant that holds the property's new value.
            g_variant_get_child(parameters, 3, "v", &value);
            if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                std::lock_guard lock(mutex);
                namesSeen.insert(g_variant_get_string(value, nullptr));
                changed.notify_all();
            }
            if (value) {
                g_variant_unref(value);
            }
            return;
        }
        const char* change = nullptr;
        gint32 on = 0;
        g_variant_get_child(parameters, 0, "&s", &change);
        g_variant_get_child(parameters, 1, "i", &on);
        // Focus losses (on == 0) are dropped here. The process check runs last, as it may cost a
        // bus call.
        if (std::string(change) != "focused" || !on || !isThisProcess(sender)) {
            return;
        }
        FocusEvent event;
        // These blocking calls are answered by the toolkit from the main thread's loop, so
        // recording an event waits on that loop turning.
        const Described object = describeObject(bus, sender, path);
        event.described = object.answered;
        // An object that never answered is recorded as role "(gone)", with its path in place of a
        // name.
        event.role = object.answered ? object.role : "(gone)";
        event.name = object.answered ? object.name : path;
        // Walks parent by parent until a window-like role or the end of the chain. Without a
        // window role on the way, windowRole and windowName stay empty.
        for (std::string ancestor = parentPath(bus, sender, path); !ancestor.empty();
             ancestor = parentPath(bus, sender, ancestor)) {
            const Described outer = describeObject(bus, sender, ancestor);
            if (outer.answered && windowRoles().contains(outer.role)) {
                event.windowRole = outer.role;
                event.windowName = outer.name;
                break;
            }
        }
        // The lock is taken only to append, after all the bus calls, so readers of events are not
        // held up by them.
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }

    // The static trampoline that GLib calls; data is the Listener passed at subscription, and a
    // null sender becomes an empty string.
    static void onSignal(GDBusConnection*, const char* sender, const char* path, const char*, const char* member,
                         GVariant* parameters, gpointer data) {
        static_cast<Listener*>(data)->received(sender ? sender : "", path, member, parameters);
    }

    // The thread's body. The context is pushed first so that the connection and both subscriptions
    // dispatch their callbacks on it, within g_main_loop_run below.
    void run(const std::string& address) {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        guint focusChanges = 0;
        guint nameChanges = 0;
        if (bus) {
            // Both subscriptions filter on their first argument, "focused" and "accessible-name",
            // so other state and property changes never reach received().
            focusChanges = g_dbus_connection_signal_subscribe(bus, nullptr, "org.a11y.atspi.Event.Object",
                                                              "StateChanged", nullptr, "focused",
                                                              G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
            nameChanges = g_dbus_connection_signal_subscribe(bus, nullptr, "org.a11y.atspi.Event.Object",
                                                             "PropertyChange", nullptr, "accessible-name",
                                                             G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
            // The match rule is in place once the bus has answered a call made after it.
            g_variant_unref(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        }
        {
            // ready is set even on failure, so the constructor's wait always ends; the message is
            // built before the error is cleared below.
            std::lock_guard lock(mutex);
            if (!bus) {
                failure = std::string("no accessibility bus: ") + (error ? error->message : "?");
            }
            ready = true;
            changed.notify_all();
        }
        g_clear_error(&error);
        if (bus) {
            // Runs until the destructor's quit, then unsubscribes and closes before the context is
            // popped.
            g_main_loop_run(loop);
            g_dbus_connection_signal_unsubscribe(bus, focusChanges);
            g_dbus_connection_signal_unsubscribe(bus, nameChanges);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

// For example, "button 'OK' in dialog 'Save'"; the window part is left out when none was found.
std::string FocusEvent::describe() const {
    std::string text = role + " '" + name + "'";
    if (!windowRole.empty()) {
        text += " in " + windowRole + " '" + windowName + "'";
    }
    return text;
}

// busAddress() may throw before any thread starts. The thread gets a raw pointer to the listener,
// which is valid because the destructor joins the thread before listener_ goes. The constructor
// then waits until the connection is made or has failed.
FocusEventRecorder::FocusEventRecorder() : listener_(std::make_unique<Listener>()) {
    const std::string address = AccessibilityTree::busAddress();
    listener_->thread = std::thread([listener = listener_.get(), address] { listener->run(address); });
    std::unique_lock lock(listener_->mutex);
    listener_->changed.wait(lock, [&] { return listener_->ready; });
    if (!listener_->failure.empty()) {
        const std::string failure = listener_->failure;
        // The lock is released before join; on failure the thread has no loop to run and ends on
        // its own.
        lock.unlock();
        listener_->thread.join();
        throw std::runtime_error(failure);
    }
}

FocusEventRecorder::~FocusEventRecorder() {
    // Schedules the quit on the listener's own context, where its loop runs.
    g_main_context_invoke(
        listener_->context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        listener_->loop);
    // The listener may be waiting for the toolkit's answer, which comes from this thread's main loop.
    std::atomic<bool> ended = false;
    // A helper thread joins the listener while this thread turns its default main loop. The
    // listener may be inside a blocking call that only this loop can let the toolkit answer.
    std::thread joiner([&] {
        listener_->thread.join();
        ended = true;
        g_main_context_wakeup(nullptr);
    });
    while (!ended) {
        g_main_context_iteration(nullptr, true);
    }
    joiner.join();
    // The loop and context are released only after the listener thread, which uses them, has
    // ended.
    g_main_loop_unref(listener_->loop);
    g_main_context_unref(listener_->context);
}

std::vector<FocusEvent> FocusEventRecorder::events() const {
    std::lock_guard lock(listener_->mutex);
    // A copy taken under the lock, so the caller can read it while new events arrive.
    return listener_->events;
}

void FocusEventRecorder::clear() {
    std::lock_guard lock(listener_->mutex);
    // Seen marker names are kept; only the focus events go.
    listener_->events.clear();
}

std::vector<FocusEvent>
FocusEventRecorder::eventsOnceThey(const std::function<bool(const std::vector<FocusEvent>&)>& condition,
                                   std::chrono::milliseconds limit) {
    std::vector<FocusEvent> seen;
    // Takes a fresh copy on each of waitFor's tries and returns the last copy taken.
    waitFor(
        [&] {
            seen = events();
            return condition(seen);
        },
        limit);
    return seen;
}

bool FocusEventRecorder::settle(const std::function<void(const std::string& marker)>& showMarker,
                                std::chrono::milliseconds limit) {
    // The round counter and the process ID make each marker unique, even across processes on the
    // same bus.
    static int round = 0;
    const std::string marker = "focus events settled " + std::to_string(getpid()) + "-" + std::to_string(++round);
    // showMarker is expected to set some accessible name to the marker, whose change the listener
    // then records in namesSeen.
    showMarker(marker);
    return waitFor(
        [&] {
            std::lock_guard lock(listener_->mutex);
            return listener_->namesSeen.contains(marker);
        },
        limit);
}

std::string FocusEventRecorder::dump(const std::vector<FocusEvent>& events) {
    std::string text;
    for (const FocusEvent& event : events) {
        text += "  " + event.describe() + "\n";
    }
    // An empty list still gives a line, so a failure message never ends blank.
    return text.empty() ? "  (no focus event)\n" : text;
}

} // namespace wendar::test
