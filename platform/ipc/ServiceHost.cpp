/*
 * Runs a service process. run() connects to the bus, exports the declared interfaces from their
 * introspection XML, owns the bus name and runs a GLib main loop until the name is lost, the
 * connection closes, stop() is called or the idle timer fires. Incoming calls are decoded and
 * routed by sender. A sender's first call asks the bus daemon for its credentials and queues calls
 * meanwhile; a sender running as the same user gets its own object from the factory. Peers are
 * forgotten when their bus name vanishes, and with no peers left the idle timer starts again.
 */
#include "platform/ipc/ServiceHost.h"

#include "platform/ipc/GlibPtr.h"
#include "platform/ipc/SessionBus.h"
#include "platform/ipc/ValueCoding.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

namespace wendar::ipc {

namespace {

// A decoded call held while its sender's access is still unknown; its Reply copy keeps the
// invocation answerable.
struct QueuedCall {
    const MethodDeclaration* method;
    Values arguments;
    Reply reply;
};

// Connection to the bus that activated us (DBUS_STARTER_ADDRESS), else the
// session bus.
GlibPtr<GDBusConnection> serviceConnection() {
    const char* starter = g_getenv("DBUS_STARTER_ADDRESS");
    // An unset or empty variable means the process was not bus-activated, so the ordinary session
    // bus is used.
    if (!starter || !*starter) {
        return SessionBus::connection();
    }
    return SessionBus::connectionTo(starter);
}

// Turns an exception that escaped a handler into an answer, unless the handler already answered.
// An exception that is not an IpcError becomes code 0 in the IPC domain, with its what() text as
// the description.
void answer(const Reply& reply, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const IpcError& failure) {
        if (!reply.isAnswered()) {
            reply.fail(failure);
        }
    } catch (const std::exception& failure) {
        if (!reply.isAnswered()) {
            reply.fail(IpcError(IpcError::ipcDomain, 0, failure.what()));
        }
    }
}

} // namespace

struct ServiceHost::Impl : std::enable_shared_from_this<Impl> {
    // Per-sender state: access is decided once for each sender name, and that sender's object
    // serves all of its calls.
    struct PeerState {
        enum class Access { unknown, accepted, refused } access = Access::unknown;
        std::shared_ptr<ExportedObject> object;
        std::deque<QueuedCall> waiting;
        guint vanishSubscription = 0;
        // The answer given to refused calls; an IpcError thrown by the factory replaces it.
        IpcError refusal = IpcError::failure(IpcError::Failure::accessDenied);
    };

    ServiceDeclaration declaration;
    ObjectFactory factory;
    GlibPtr<GDBusConnection> connection;
    GlibPtr<GDBusNodeInfo> nodeInfo;
    std::vector<guint> registrations;
    guint ownerId = 0;
    bool ownsName = false;
    gulong closedHandler = 0;
    GlibPtr<GMainLoop> loop;
    int exitStatus = 0;
    // Keyed by the sender's bus name; an empty map means no callers, the only time the idle timer
    // may run.
    std::map<std::string, PeerState> peers;
    std::optional<std::chrono::milliseconds> idleTime;
    guint idleTimer = 0;
    // Optional callback telling how long work has been idle; it is consulted only when the idle
    // timer fires.
    WorkIdleTime workIdleTime;

    static const GDBusInterfaceVTable vtable;

    Impl(ServiceDeclaration d, ObjectFactory f, std::optional<std::chrono::milliseconds> idle)
        : declaration(std::move(d)), factory(std::move(f)), idleTime(idle) {}
    ~Impl() { tearDown(); }

    // Without callers for the idle time, the service ends; a caller that
    // comes stops the count.
    void startIdleTimer() {
        // Does nothing without an idle time, while a timer is already armed, or while any peer is
        // known.
        if (!idleTime || idleTimer || !peers.empty()) {
            return;
        }
        armIdleTimer(*idleTime);
    }
    void armIdleTimer(std::chrono::milliseconds delay) {
        // A delay of zero or less becomes 1 ms.
        idleTimer =
            g_timeout_add(guint(std::max<std::chrono::milliseconds::rep>(delay.count(), 1)), onIdle, this);
    }
    void stopIdleTimer() {
        if (idleTimer) {
            g_source_remove(idleTimer);
            idleTimer = 0;
        }
    }
    static gboolean onIdle(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Returning G_SOURCE_REMOVE removes the source, so the stored id is cleared first to keep
        // stopIdleTimer from removing it a second time.
        self->idleTimer = 0;
        // A peer that has arrived, a loop that is gone, or an idle time cleared by tearDown each
        // cancel the exit.
        if (!self->peers.empty() || !self->loop || !self->idleTime) {
            return G_SOURCE_REMOVE;
        }
        // Work still going on, or only just over, keeps the service for
        // what is left of the idle time after it.
        if (self->workIdleTime) {
            std::chrono::milliseconds workIdle = self->workIdleTime();
            // With an idle time of 60 s and work idle for 45 s, the timer is armed again for 15 s;
            // work idle for 60 s or more quits the loop.
            if (workIdle < *self->idleTime) {
                self->armIdleTimer(*self->idleTime - workIdle);
                return G_SOURCE_REMOVE;
            }
        }
        g_main_loop_quit(self->loop.get());
        return G_SOURCE_REMOVE;
    }

    const MethodDeclaration* findMethod(const char* interfaceName, const char* methodName) const {
        for (const auto* interface : declaration.interfaces) {
            // Only the first interface with a matching name is searched; a known interface with an
            // unknown method also yields null.
            if (interface->interfaceName() == interfaceName) {
                return interface->findMethod(methodName);
            }
        }
        return nullptr;
    }

    static void onMethodCall(GDBusConnection*, const char* sender, const char*, const char* interfaceName,
                             const char* methodName, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const MethodDeclaration* method = self->findMethod(interfaceName, methodName);
        if (!method) {
            // Unknown methods get the standard D-Bus error straight away; no Reply exists yet, so
            // no second answer follows.
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "No such method: %s.%s", interfaceName, methodName);
            return;
        }
        // From here on the Reply owns the invocation, and every path answers the caller, at worst
        // with noAnswer when the last copy goes.
        Reply reply(invocation, *method);
        Values arguments;
        try {
            // File descriptors come with the message, not with the parameters, so the list is
            // taken from the invocation's message.
            GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
            arguments = decodeValues(parameters, method->arguments, fds);
        } catch (const IpcError& failure) {
            reply.fail(failure);
            return;
        }
        // A null sender is filed under the empty name.
        self->deliver(sender ? sender : "", QueuedCall{method, std::move(arguments), std::move(reply)});
    }

    void deliver(const std::string& sender, QueuedCall call) {
        auto found = peers.find(sender);
        // A new sender stops the idle count and starts the access check; its calls queue until the
        // answer arrives.
        if (found == peers.end()) {
            stopIdleTimer();
            found = peers.emplace(sender, PeerState{}).first;
            startAccessCheck(sender);
        }
        PeerState& peer = found->second;
        switch (peer.access) {
        case PeerState::Access::accepted:
            invoke(peer, std::move(call));
            break;
        case PeerState::Access::refused:
            call.reply.fail(peer.refusal);
            break;
        case PeerState::Access::unknown:
            peer.waiting.push_back(std::move(call));
            break;
        }
    }

    static void invoke(PeerState& peer, QueuedCall call) {
        // Keep our copy so that a handler that drops the reply still answers
        // (with noAnswer) when this copy goes.
        Reply reply = call.reply;
        // The shared_ptr copy keeps the object alive through the handler, even if the peer is
        // forgotten while it runs.
        auto object = peer.object;
        try {
            object->handleCall(*call.method, std::move(call.arguments), std::move(call.reply));
        } catch (...) {
            answer(reply, std::current_exception());
        }
    }

    struct PeerRef {
        // Weak, so a callback that arrives after the host has been destroyed finds nothing and
        // returns.
        std::weak_ptr<Impl> impl;
        std::string name;
    };

    // The subscription comes before the question, so a caller that leaves
    // while we ask is either seen leaving or makes the question fail.
    void startAccessCheck(const std::string& sender) {
        PeerState& peer = peers.at(sender);
        // The match on arg0 delivers only owner changes of this sender's name; GDBus calls the
        // destroy lambda to free the PeerRef when the subscription ends.
        peer.vanishSubscription = g_dbus_connection_signal_subscribe(
            connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", sender.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged,
            new PeerRef{weak_from_this(), sender}, [](gpointer p) { delete static_cast<PeerRef*>(p); });
        // This second PeerRef is owned by onCallerUser, which frees it through a unique_ptr.
        g_dbus_connection_call(
            connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionCredentials", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(a{sv})"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onCallerUser, new PeerRef{weak_from_this(), sender});
    }

    static void onCallerUser(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PeerRef> ref(static_cast<PeerRef*>(data));
        GError* error = nullptr;
        GlibPtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        auto self = ref->impl.lock();
        // With the host gone, or the peer already forgotten, the answer is dropped, but the GError
        // still has to be freed.
        if (!self) {
            if (error) {
                g_error_free(error);
            }
            return;
        }
        auto found = self->peers.find(ref->name);
        if (found == self->peers.end()) {
            if (error) {
                g_error_free(error);
            }
            return;
        }
        PeerState& peer = found->second;
        if (!reply) {
            // The caller left before we knew who it was: nobody hears these answers.
            IpcError failure = errorFromGError(error);
            g_error_free(error);
            // Moved out before forgetPeer erases the entry, because the queue lives inside it.
            auto waiting = std::move(peer.waiting);
            self->forgetPeer(ref->name);
            for (auto& call : waiting) {
                call.reply.fail(failure);
            }
            return;
        }
        GlibPtr<GVariant> credentials(g_variant_get_child_value(reply.get(), 0));
        guint32 uid = 0;
        guint32 pid = 0;
        // Access requires the bus to report a user ID equal to this process's own; the process ID
        // stays 0 when it is not reported.
        const bool userKnown = g_variant_lookup(credentials.get(), "UnixUserID", "u", &uid);
        g_variant_lookup(credentials.get(), "ProcessID", "u", &pid);
        if (userKnown && uid == getuid()) {
            try {
                // The factory may refuse by throwing IpcError, which then answers every call from
                // this peer.
                peer.object = self->factory(Peer{ref->name, uid_t(uid), pid_t(pid)});
                peer.access = PeerState::Access::accepted;
            } catch (const IpcError& failure) {
                peer.refusal = failure;
                peer.access = PeerState::Access::refused;
            }
        } else {
            peer.access = PeerState::Access::refused;
        }
        auto waiting = std::move(peer.waiting);
        // Queued calls are handled in the order they arrived.
        for (auto& call : waiting) {
            // A handler may make the caller's entry go (it never does today),
            // so look it up for every call.
            auto current = self->peers.find(ref->name);
            if (current == self->peers.end()) {
                call.reply.fail(IpcError::failure(IpcError::Failure::noAnswer));
            } else if (current->second.access == PeerState::Access::accepted) {
                invoke(current->second, std::move(call));
            } else {
                call.reply.fail(current->second.refusal);
            }
        }
    }

    static void onNameOwnerChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                                   GVariant* parameters, gpointer data) {
        auto* ref = static_cast<PeerRef*>(data);
        auto self = ref->impl.lock();
        if (!self) {
            return;
        }
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
        // An empty new owner means the sender's connection left the bus; any other owner change is
        // ignored.
        if (newOwner[0] == '\0') {
            // Copy: forgetting the peer unsubscribes, which frees ref.
            std::string peerName = ref->name;
            self->forgetPeer(peerName);
        }
    }

    void forgetPeer(const std::string& name) {
        auto found = peers.find(name);
        if (found == peers.end()) {
            return;
        }
        guint subscription = found->second.vanishSubscription;
        auto object = std::move(found->second.object);
        // Calls still waiting in the entry go with it, and their Reply destructors answer
        // noAnswer.
        peers.erase(found);
        if (subscription) {
            g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        }
        // The object goes last, after the table no longer points at it.
        object.reset();
        // With the last peer gone, the service starts counting towards its exit.
        startIdleTimer();
    }

    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A closed connection ends the loop; run() then tears down and returns the current exit
        // status.
        g_main_loop_quit(self->loop.get());
    }

    static void onNameAcquired(GDBusConnection*, const char*, gpointer data) {
        static_cast<Impl*>(data)->ownsName = true;
    }

    static void onNameLost(GDBusConnection*, const char* name, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Losing a name that was never acquired means another process holds it and, with
        // DO_NOT_QUEUE, there is no waiting, so the exit status becomes 1; a name lost later quits
        // with the status unchanged.
        if (!self->ownsName) {
            std::fprintf(stderr, "%s: could not own the bus name %s\n", self->declaration.serviceName.c_str(),
                         name);
            self->exitStatus = 1;
        }
        g_main_loop_quit(self->loop.get());
    }

    void tearDown() {
        // Returns at once when run() never connected. A later call finds every id already cleared
        // and does nothing more.
        if (!connection) {
            return;
        }
        // Clearing idleTime first keeps forgetPeer from arming the timer again as each peer is
        // removed.
        idleTime.reset();
        stopIdleTimer();
        if (ownerId) {
            g_bus_unown_name(ownerId);
            ownerId = 0;
        }
        for (guint id : registrations) {
            g_dbus_connection_unregister_object(connection.get(), id);
        }
        registrations.clear();
        while (!peers.empty()) {
            forgetPeer(peers.begin()->first);
        }
        if (closedHandler) {
            g_signal_handler_disconnect(connection.get(), closedHandler);
            closedHandler = 0;
        }
    }
};

// Only method calls are handled; the table has no property getter or setter.
const GDBusInterfaceVTable ServiceHost::Impl::vtable = {ServiceHost::Impl::onMethodCall, nullptr, nullptr, {}};

ServiceHost::ServiceHost(ServiceDeclaration declaration, ObjectFactory factory,
                         std::optional<std::chrono::milliseconds> idleTime)
    : impl_(std::make_shared<Impl>(std::move(declaration), std::move(factory), idleTime)) {}

ServiceHost::~ServiceHost() = default;

void ServiceHost::setWorkIdleTime(WorkIdleTime workIdleTime) {
    impl_->workIdleTime = std::move(workIdleTime);
}

int ServiceHost::run() {
    Impl& impl = *impl_;
    const std::string& serviceName = impl.declaration.serviceName;
    try {
        // A bus that cannot be reached ends with status 1 before anything is exported.
        impl.connection = serviceConnection();
    } catch (const IpcError& failure) {
        std::fprintf(stderr, "%s: cannot reach the session bus: %s\n", serviceName.c_str(),
                     failure.description().c_str());
        return 1;
    }
    impl.loop.reset(g_main_loop_new(nullptr, FALSE));

    GError* error = nullptr;
    std::string xml = impl.declaration.introspectionXml();
    impl.nodeInfo.reset(g_dbus_node_info_new_for_xml(xml.c_str(), &error));
    if (!impl.nodeInfo) {
        std::fprintf(stderr, "%s: invalid interface declaration: %s\n", serviceName.c_str(), error->message);
        g_error_free(error);
        return 1;
    }
    std::string objectPath = impl.declaration.objectPath();
    // Every interface in the XML is registered at the same object path, with this Impl as user
    // data; if one fails, those already registered are undone.
    for (GDBusInterfaceInfo** info = impl.nodeInfo->interfaces; *info; ++info) {
        guint id = g_dbus_connection_register_object(impl.connection.get(), objectPath.c_str(), *info,
                                                     &Impl::vtable, &impl, nullptr, &error);
        if (!id) {
            std::fprintf(stderr, "%s: cannot export %s: %s\n", serviceName.c_str(), (*info)->name,
                         error->message);
            g_error_free(error);
            impl.tearDown();
            return 1;
        }
        impl.registrations.push_back(id);
    }

    // GLib receives raw pointers to impl here; tearDown disconnects and unregisters them before
    // run returns.
    impl.closedHandler = g_signal_connect(impl.connection.get(), "closed", G_CALLBACK(Impl::onClosed), &impl);
    // The object is exported before the name is owned, so a call that started
    // the service finds it there.
    impl.ownerId = g_bus_own_name_on_connection(impl.connection.get(), serviceName.c_str(),
                                                G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, Impl::onNameAcquired,
                                                Impl::onNameLost, &impl, nullptr);
    // Started by a call that never comes (or comes to nothing), the service
    // does not stay for ever either.
    impl.startIdleTimer();
    // Blocks until onClosed, onNameLost, onIdle or stop quits the loop.
    g_main_loop_run(impl.loop.get());
    impl.tearDown();
    return impl.exitStatus;
}

void ServiceHost::stop() {
    // Before run() has created the loop, stop does nothing.
    if (impl_->loop) {
        g_main_loop_quit(impl_->loop.get());
    }
}

} // namespace wendar::ipc
