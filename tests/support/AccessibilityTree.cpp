/*
 * Reads what a screen reader would hear of this process over AT-SPI and checks it. ofThisProcess
 * runs readTree on a reader thread while the calling thread turns its default main loop, because
 * the toolkit answers the questions from there. readTree finds the bus address, connects, and
 * picks this process's application from the registry desktop's children by process ID. It then
 * waits until the application's cache answers and walks the tree a level at a time with batched
 * asynchronous calls. The result is a flat list in tree order with depths, where a node's subtree
 * is the run of following nodes deeper than it; problems, subtree, find, focused, contains and
 * dump all rely on that order.
 */
#include "tests/support/AccessibilityTree.h"

#include "tests/support/WaitFor.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace wendar::test {

namespace {

// The AT-SPI interface whose methods and properties give each object's role, state, name and
// children.
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";

// An object on the accessibility bus: the bus name of the connection that publishes it plus its
// object path. Every call addresses an object by both.
struct Reference {
    std::string bus;
    std::string path;
};

// One blocking D-Bus call with a 5000 ms timeout, returning a reply the caller must unref. A null
// replyType leaves the reply's type unchecked. On failure it clears the GError and throws
// std::runtime_error naming the method, bus and path.
GVariant* call(GDBusConnection* connection, const std::string& bus, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, bus.c_str(), path.c_str(), interface, method, parameters,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        // When GLib set no error, the message ends in "?".
        std::string message = std::string(method) + " on " + bus + path + ": " + (error ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    return reply;
}

// The direct children an object reports through GetChildren, as (bus, path) pairs. In this file it
// serves only the registry desktop, whose children are the applications.
std::vector<Reference> children(GDBusConnection* connection, const Reference& node) {
    GVariant* reply = call(connection, node.bus, node.path, accessibleInterface, "GetChildren", nullptr, "(a(so))");
    std::vector<Reference> found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const char* bus = nullptr;
    const char* path = nullptr;
    // "&s&o" borrows strings from the reply, so they are copied into each Reference before the
    // reply is released.
    while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) {
        found.push_back({bus, path});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
}

// Questions to the toolkit sent together and answered together: the toolkit
// answers them one after another from its main loop, so a batch costs one
// round trip where questions asked one at a time cost one each, which on a
// busy machine is most of the time a tree takes to read. Runs on the reader's
// thread, whose own main context takes the answers.
class Batch {
public:
    // The connection is only borrowed: the batch neither refs nor unrefs it, so it must outlive
    // the batch.
    explicit Batch(GDBusConnection* connection) : connection_(connection) {}
    // Releases every reply that came back (a failed question leaves its slot null) and every
    // parameter tuple that ask() sank.
    ~Batch() {
        for (GVariant* reply : replies_) {
            if (reply) {
                g_variant_unref(reply);
            }
        }
        for (const Question& question : questions_) {
            if (question.parameters) {
                g_variant_unref(question.parameters);
            }
        }
    }
    // A copy would unref the same variants a second time.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The question's number, for reply().
    size_t ask(const Reference& node, const char* interface, const char* method, GVariant* parameters,
               const char* replyType) {
        // g_variant_ref_sink takes over a floating g_variant_new value, so the batch holds its
        // only reference until destruction. Numbers count up from zero in asking order: the third
        // ask() returns 2.
        questions_.push_back({node, interface, method, parameters ? g_variant_ref_sink(parameters) : nullptr,
                              replyType});
        return questions_.size() - 1;
    }

    // Sends every question and waits for every answer; throws as call() does
    // when one of them failed.
    void run() {
        // One slot per question, reset on each run; a slot still null afterwards marks a failed
        // question.
        replies_.assign(questions_.size(), nullptr);
        errors_.assign(questions_.size(), {});
        // g_dbus_connection_call delivers its callback on the thread-default context current when
        // it is made. A fresh context pushed here means the loop below turns only these answers,
        // not the other sources the thread may have.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        // Lives on this stack frame; each callback decrements it through Answer::waiting. run()
        // does not return before it reaches zero, so the pointer stays valid.
        size_t waiting = questions_.size();
        // Per-call data, allocated at the call and freed by its callback.
        struct Answer {
            Batch* batch;
            size_t index;
            size_t* waiting;
        };
        for (size_t index = 0; index < questions_.size(); ++index) {
            Question& question = questions_[index];
            // Every call is sent before any answer is awaited, so all of them are in flight
            // together.
            g_dbus_connection_call(
                connection_, question.node.bus.c_str(), question.node.path.c_str(), question.interface,
                question.method, question.parameters,
                question.replyType ? G_VARIANT_TYPE(question.replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    // Takes over the Answer allocated for this call, freeing it however the
                    // callback ends.
                    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                    GError* error = nullptr;
                    // On failure finish returns null, leaving the slot null; the error text is
                    // kept for the throw in run().
                    answer->batch->replies_[answer->index] =
                        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (error) {
                        answer->batch->errors_[answer->index] = error->message;
                        g_error_free(error);
                    }
                    --*answer->waiting;
                },
                new Answer{this, index, &waiting});
        }
        // Each iteration blocks until a source is ready. With three questions, three callbacks
        // bring waiting from 3 to 0 and the loop ends.
        while (waiting > 0) {
            g_main_context_iteration(context, TRUE);
        }
        // The context is popped and freed before any throw below, so a failure never leaves it
        // pushed on this thread.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        // Reports the first failed question in asking order. Replies that did arrive stay owned by
        // the batch and are freed by the destructor.
        for (size_t index = 0; index < questions_.size(); ++index) {
            if (!replies_[index]) {
                const Question& question = questions_[index];
                throw std::runtime_error(std::string(question.method) + " on " + question.node.bus +
                                         question.node.path + ": " + errors_[index]);
            }
        }
    }

    // The answer to a question, owned by the batch.
    GVariant* reply(size_t index) const { return replies_[index]; }

private:
    // interface, method and replyType are kept as raw pointers and must outlive run(); every
    // caller shown passes string literals.
    struct Question {
        Reference node;
        const char* interface;
        const char* method;
        GVariant* parameters; // the batch's reference; none for none
        const char* replyType;
    };

    GDBusConnection* connection_;
    std::vector<Question> questions_;
    // Index-aligned with questions_ and filled by run(); a failed question's slot stays null.
    std::vector<GVariant*> replies_;
    // Empty for each question that was answered.
    std::vector<std::string> errors_;
};

// Takes over a "(s)" reply: copies its string and unrefs the reply, so the caller must not release
// it again.
std::string stringReply(GVariant* reply) {
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string result = text ? text : "";
    g_variant_unref(reply);
    return result;
}

// The value of a property answer ("(v)") when it has the type, else nothing.
GVariant* propertyValue(GVariant* reply, const GVariantType* type) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // Any other type gives null and frees the unwrapped value. Unlike stringReply, the reply
    // itself stays with the caller (in walk, the batch).
    if (!g_variant_is_of_type(value, type)) {
        g_variant_unref(value);
        return nullptr;
    }
    return value;
}

// The AT-SPI state numbers (AtspiStateType) of the states that a screen reader
// announces of a control, by their AT-SPI names.
const std::vector<std::pair<int, const char*>>& announcedStates() {
    // Built once on first call; the order is of no consequence, since statesOf collects the names
    // into a set.
    static const std::vector<std::pair<int, const char*>> states = {
        {4, "checked"},   {10, "expanded"}, {11, "focusable"}, {16, "modal"},      {23, "selected"},
        {24, "sensitive"}, {25, "showing"}, {39, "default"},   {42, "has popup"},
    };
    return states;
}

// The state set arrives as an array of 32-bit words: state n is bit n%32 of word n/32. For
// example, state 39 is bit 7 of word 1. The reply is not released here; in walk the batch owns it.
std::set<std::string> statesOf(GVariant* reply) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(au)", &iter);
    std::vector<guint32> words;
    guint32 word = 0;
    while (g_variant_iter_next(iter, "u", &word)) {
        words.push_back(word);
    }
    g_variant_iter_free(iter);
    std::set<std::string> states;
    for (const auto& [bit, name] : announcedStates()) {
        // A state past the end of a short array counts as clear.
        if (size_t(bit / 32) < words.size() && (words[size_t(bit / 32)] >> (bit % 32)) & 1u) {
            states.insert(name);
        }
    }
    // The one object that has the keyboard focus: what a screen reader speaks as the focus moves.
    constexpr int focusedBit = 12; // ATSPI_STATE_FOCUSED
    // Bit 12 lies in the first word, so only words[0] is checked; an empty array has no states at
    // all.
    if (!words.empty() && (words[0] >> focusedBit) & 1u) {
        states.insert("focused");
    }
    return states;
}

// The tree below root in tree order, read a level at a time: what each node of
// the level is, then its children one by one, as a screen reader's library asks
// for them (the toolkit answers this with what GetChildren leaves out, such as
// the pages of a stack that hold its children).
std::vector<AccessibleNode> walk(GDBusConnection* connection, const Reference& root) {
    // One object met during the walk: its reference, its answers, and the indexes in found of its
    // children, in child-index order. found[0] is always the root.
    struct Found {
        Reference reference;
        AccessibleNode node;
        std::vector<size_t> children;
    };
    std::vector<Found> found{{root, {}, {}}};
    // level holds the indexes in found of every node at one depth. Each pass fills those nodes and
    // gathers the next depth; the loop ends at the first depth with no children.
    for (std::vector<size_t> level{0}; !level.empty();) {
        // Two batches per depth: the child questions need the child counts, which come only from
        // the first batch's answers. A tree five levels deep therefore costs ten round trips.
        Batch about(connection);
        // The numbers in `about` of the five questions asked of one node.
        struct Questions {
            size_t roleName, role, name, state, childCount;
        };
        std::vector<Questions> asked;
        for (size_t at : level) {
            const Reference& node = found[at].reference;
            asked.push_back({
                about.ask(node, accessibleInterface, "GetRoleName", nullptr, "(s)"),
                about.ask(node, accessibleInterface, "GetRole", nullptr, "(u)"),
                about.ask(node, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", accessibleInterface, "Name"), "(v)"),
                about.ask(node, accessibleInterface, "GetState", nullptr, "(au)"),
                about.ask(node, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", accessibleInterface, "ChildCount"), "(v)"),
            });
        }
        // Throws when any object of the level fails to answer (for one that goes away mid-read),
        // and the whole read fails with it.
        about.run();
        // Hides the free function children() for the rest of this pass.
        Batch children(connection);
        std::vector<std::pair<size_t, size_t>> childQuestions; // (parent, question)
        for (size_t i = 0; i < level.size(); ++i) {
            // A reference into found is safe here: found grows only in the loop below, after this
            // one ends.
            Found& parent = found[level[i]];
            AccessibleNode& entry = parent.node;
            const char* roleName = nullptr;
            // The borrowed string is copied into role before the batch, which owns the reply, is
            // destroyed.
            g_variant_get(about.reply(asked[i].roleName), "(&s)", &roleName);
            entry.role = roleName ? roleName : "";
            // The toolkit names a password field's role as any text field's, but its
            // role number, which screen readers go by, says it keeps its text secret.
            guint32 roleNumber = 0;
            g_variant_get(about.reply(asked[i].role), "(u)", &roleNumber);
            constexpr guint32 passwordTextRole = 40; // ATSPI_ROLE_PASSWORD_TEXT
            if (roleNumber == passwordTextRole) {
                entry.role = "password text";
            }
            // A name that is not a string leaves name empty.
            if (GVariant* name = propertyValue(about.reply(asked[i].name), G_VARIANT_TYPE_STRING)) {
                entry.name = g_variant_get_string(name, nullptr);
                g_variant_unref(name);
            }
            entry.states = statesOf(about.reply(asked[i].state));
            int count = 0;
            // A ChildCount that is missing or not an int32 counts as zero, and so does a negative
            // one, since the loop below never runs.
            if (GVariant* value = propertyValue(about.reply(asked[i].childCount), G_VARIANT_TYPE_INT32)) {
                count = g_variant_get_int32(value);
                g_variant_unref(value);
            }
            // Asks for children 0 through count-1 in order: count 3 asks for 0, 1 and 2.
            // childQuestions therefore keeps each parent's children in index order.
            for (int index = 0; index < count; index++) {
                childQuestions.emplace_back(level[i], children.ask(parent.reference, accessibleInterface,
                                                                   "GetChildAtIndex", g_variant_new("(i)", index),
                                                                   "((so))"));
            }
        }
        children.run();
        std::vector<size_t> next;
        for (const auto& [parent, question] : childQuestions) {
            const char* bus = nullptr;
            const char* path = nullptr;
            g_variant_get(children.reply(question), "((&s&o))", &bus, &path);
            // The null path marks an empty slot; it gets no entry in found and is not walked.
            if (std::string(path) != "/org/a11y/atspi/null") {
                // found.size() before the push is the new child's index.
                found[parent].children.push_back(found.size());
                next.push_back(found.size());
                // The push may reallocate found; no reference into it is held at this point.
                found.push_back({{bus, path}, {}, {}});
            }
        }
        // The next depth is this depth's children, in parent order.
        level = std::move(next);
    }
    std::vector<AccessibleNode> nodes;
    // Depth-first preorder from the root, setting depth on the way down (root 0, its children 1,
    // and so on), so nodes come out in tree order. Each node is copied into the result.
    std::function<void(size_t, int)> visit = [&](size_t at, int depth) {
        found[at].node.depth = depth;
        nodes.push_back(found[at].node);
        for (size_t child : found[at].children) {
            visit(child, depth + 1);
        }
    };
    visit(0, 0);
    return nodes;
}

// The toolkit's own choice: AT_SPI_BUS_ADDRESS, else the bus that the session bus starts.
std::string accessibilityBusAddress() {
    // An empty variable counts as unset.
    if (const char* address = g_getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
        return address;
    }
    GError* error = nullptr;
    // The session connection is released on both the success path and the throwing path below.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        std::string message = std::string("no session bus: ") + (error ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    std::string address;
    try {
        // Asks the a11y bus launcher for the address; stringReply releases the reply.
        address =
            stringReply(call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)"));
    } catch (...) {
        g_object_unref(session);
        throw;
    }
    g_object_unref(session);
    return address;
}

// Opens a connection of its own to the accessibility bus, finds this process's application on it,
// waits for its cache, and walks its tree. Every call here blocks this thread, so it must not be
// the thread whose main loop the toolkit answers from.
std::vector<AccessibleNode> readTree() {
    GError* error = nullptr;
    const std::string address = accessibilityBusAddress();
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::string message = std::string("no accessibility bus: ") + (error ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    std::vector<AccessibleNode> nodes;
    try {
        // The applications are the children of the registry's desktop; ours is the one of this process.
        const Reference desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
        std::optional<Reference> application;
        // One 10 s deadline covers both waits below: finding the application and its cache
        // answering.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!application && std::chrono::steady_clock::now() < deadline) {
            // Asks the bus daemon for the process ID behind each application's connection. Every
            // candidate is checked; when more than one matches, the last one wins. A failed lookup
            // throws out of readTree instead of skipping that candidate.
            for (const Reference& candidate : children(bus, desktop)) {
                GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", g_variant_new("(s)", candidate.bus.c_str()),
                                       "(u)");
                guint32 pid = 0;
                g_variant_get(reply, "(u)", &pid);
                g_variant_unref(reply);
                if (pid == guint32(getpid())) {
                    application = candidate;
                }
            }
            if (!application) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the toolkit registers on its own time
            }
        }
        if (!application) {
            throw std::runtime_error("this process is not on the accessibility bus");
        }
        // A screen reader's library first fills its cache from the application's
        // list of every object it has published, reachable from the window or not.
        // The toolkit publishes that list just after the registry lists the application.
        for (;;) {
            try {
                g_variant_unref(call(bus, application->bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                     "GetItems", nullptr, nullptr));
                break;
            } catch (const std::runtime_error&) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    // Past the deadline, the last call's error propagates.
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // The application object becomes the walk's root, at depth 0.
        nodes = walk(bus, *application);
    } catch (...) {
        // The bus is released on every failure before rethrowing.
        g_object_unref(bus);
        throw;
    }
    g_object_unref(bus);
    return nodes;
}

} // namespace

// For role "button" and name "OK", gives "button 'OK'".
std::string AccessibleNode::describe() const { return role + " '" + name + "'"; }

std::string AccessibilityTree::busAddress() { return accessibilityBusAddress(); }

// readTree runs on a reader thread while this thread iterates the global default context
// (nullptr), where the toolkit answers. done is atomic because the two threads share it.
std::vector<AccessibleNode> AccessibilityTree::ofThisProcess() {
    std::atomic<bool> done = false;
    std::vector<AccessibleNode> nodes;
    std::exception_ptr failure;
    std::thread reader([&] {
        try {
            nodes = readTree();
        } catch (...) {
            // The exception is carried across and rethrown here only after join.
            failure = std::current_exception();
        }
        done = true;
        // Wakes the blocking iteration below; otherwise it would wait for some unrelated event
        // before seeing done.
        g_main_context_wakeup(nullptr);
    });
    // The toolkit answers on this thread's main loop.
    while (!done) {
        g_main_context_iteration(nullptr, true);
    }
    // The join comes before reading nodes and failure, so the reader's writes to them are visible
    // here.
    reader.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return nodes;
}

// Keeps a stack of the current node's ancestors by popping entries as deep as or deeper than the
// node. With depths 0, 1, 2, 1, the second depth-1 node pops the depth-2 and depth-1 entries,
// leaving the root. Each node gets at most one name finding, from the else-if chain, plus the
// separate nested-duplicate check.
std::vector<std::string> AccessibilityTree::problems(const std::vector<AccessibleNode>& nodes,
                                                     const std::vector<ToolkitOwnedNode>& toolkitOwned) {
    // Roles (as the toolkit names them on the bus) of what a user reaches and
    // acts on: each needs a name.
    static const std::set<std::string> namedRoles = {
        "window",     "dialog",    "alert",      "frame",     "button",    "toggle button", "checkbox",
        "radio",      "text box",  "password text", "combo box", "spin button", "slider",    "link",
        "page tab",   "tab",       "menu item",  "switch",    "list box",  "list",          "tree table",
        "table",      "search box", "scroll bar", "menu",     "menu bar",  "page tab list", "list item",
        "check menu item", "radio menu item"};
    // Matches the whole name: "GtkImage", "gtkmm__GtkOverlay" and "gtkmm__CustomObject_GtkButton"
    // match. "Gtk" alone does not, since an uppercase letter must follow the prefix.
    static const std::regex typeName("^(gtkmm__(CustomObject_)?)?(Gtk|Adw|WebKit)[A-Z][A-Za-z]*$");
    // A mnemonic underscore left in the spoken name: "_Copy", "Save _As".
    static const std::regex mnemonic("(^|\\s)_[^\\s_]");
    // Matches on exact role and name only; the entry's reason plays no part.
    auto owned = [&](const AccessibleNode& node) {
        return std::any_of(toolkitOwned.begin(), toolkitOwned.end(), [&](const ToolkitOwnedNode& entry) {
            return entry.role == node.role && entry.name == node.name;
        });
    };
    // True only for two equal halves around a space at the exact middle. "Copy Text Copy Text" has
    // 19 characters: half is 9, name[9] is ' ', and both halves are "Copy Text". A one-character
    // name gives half 0 and is false.
    auto saidTwice = [](const std::string& name) {
        const size_t half = name.size() / 2;
        return name.size() % 2 == 1 && half > 0 && name[half] == ' ' && name.compare(0, half, name, half + 1) == 0;
    };
    std::vector<std::string> found;
    std::vector<const AccessibleNode*> ancestors;
    for (const AccessibleNode& node : nodes) {
        while (!ancestors.empty() && ancestors.back()->depth >= node.depth) {
            ancestors.pop_back();
        }
        // Skipped nodes still go onto the ancestor stack below, so their descendants are checked
        // against them.
        const bool skip = node.depth == 0 || owned(node); // the application object; the toolkit's own
        if (!skip) {
            if (std::regex_match(node.name, typeName) || node.name == "(None)") {
                found.push_back("a type name as the name of " + node.describe());
            } else if (node.name.empty() && namedRoles.contains(node.role)) {
                found.push_back("no name: " + node.describe());
            } else if (std::regex_search(node.name, mnemonic) || saidTwice(node.name)) {
                found.push_back("a garbled name: " + node.describe());
            }
            // Any ancestor counts, not just the parent, but only for named nodes of a namedRoles
            // role.
            if (!node.name.empty() && namedRoles.contains(node.role) &&
                std::any_of(ancestors.begin(), ancestors.end(), [&](const AccessibleNode* outer) {
                    return outer->role == node.role && outer->name == node.name;
                })) {
                found.push_back("inside a control of the same role and name: " + node.describe());
            }
        }
        // A pointer into nodes stays valid, since nodes is never changed here.
        ancestors.push_back(&node);
    }
    return found;
}

// The root, then the following nodes deeper than it, stopping at the first that is not. With
// depths 0, 1, 2, 2, 1 and root 1, this gives indexes 1 to 3. A root at or past nodes.size() gives
// an empty list.
std::vector<AccessibleNode> AccessibilityTree::subtree(const std::vector<AccessibleNode>& nodes, size_t root) {
    std::vector<AccessibleNode> part;
    for (size_t index = root; index < nodes.size() && (index == root || nodes[index].depth > nodes[root].depth);
         index++) {
        part.push_back(nodes[index]);
    }
    return part;
}

// A linear scan for the first exact match. Its "not found" result, nodes.size(), makes subtree()
// return an empty list.
size_t AccessibilityTree::find(const std::vector<AccessibleNode>& nodes, const std::string& role,
                               const std::string& name) {
    size_t index = 0;
    while (index < nodes.size() && !(nodes[index].role == role && nodes[index].name == name)) {
        index++;
    }
    return index;
}

bool AccessibilityTree::contains(const std::vector<AccessibleNode>& nodes, const std::string& role,
                                 const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const AccessibleNode& node) { return node.role == role && node.name == name; });
}

// Indents two spaces per depth level and lists states in the set's sorted order, leaving out the
// three that most nodes have. A depth-2 button 'OK' with {checked, sensitive} gives "    button
// 'OK' [checked]".
std::string AccessibilityTree::dump(const std::vector<AccessibleNode>& nodes) {
    std::string text;
    for (const auto& node : nodes) {
        text += std::string(size_t(node.depth) * 2, ' ') + node.describe();
        for (const std::string& state : node.states) {
            if (state != "showing" && state != "sensitive" && state != "focusable") { // most nodes have them
                text += " [" + state + "]";
            }
        }
        text += "\n";
    }
    return text;
}

// An empty list gives true.
bool AccessibilityTree::containsAll(const std::vector<AccessibleNode>& nodes,
                                    const std::vector<std::pair<std::string, std::string>>& roleNamePairs) {
    return std::all_of(roleNamePairs.begin(), roleNamePairs.end(),
                       [&](const auto& pair) { return contains(nodes, pair.first, pair.second); });
}

// The first node with "focused", or nodes.size() when none has it.
size_t AccessibilityTree::focused(const std::vector<AccessibleNode>& nodes) {
    return size_t(std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& node) { return node.has("focused"); }) -
                  nodes.begin());
}

// Rereads the whole tree on each of waitFor's tries and returns the last tree read, whatever shows
// said of it.
std::vector<AccessibleNode>
treeOnceItShows(const std::function<bool(const std::vector<AccessibleNode>&)>& shows) {
    std::vector<AccessibleNode> tree;
    waitFor([&] {
        tree = AccessibilityTree::ofThisProcess();
        return shows(tree);
    });
    return tree;
}

} // namespace wendar::test
