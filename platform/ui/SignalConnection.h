#pragma once

// A signal handler that is disconnected when its holder goes, unless the
// object went first. Movable, so it can live in a member or a vector.
//
//   connection_ = SignalConnection::connect<void(WebKitWebView*, WebKitLoadEvent)>(
//       view, "load-changed", [this](WebKitWebView*, WebKitLoadEvent event) { ... });
//
// The handler receives the signal's arguments, the emitting instance first,
// without GLib's user data.

#include <glib-object.h>

#include <functional>
#include <memory>
#include <utility>

namespace wendar::ui {

namespace detail {
template <typename Signature> struct SignalTrampoline;
template <typename R, typename... Args> struct SignalTrampoline<R(Args...)> {
    using Handler = std::function<R(Args...)>;
    static R call(Args... args, gpointer data) { return (*static_cast<Handler*>(data))(args...); }
    static void destroy(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }
};
} // namespace detail

class SignalConnection {
public:
    SignalConnection() = default;

    // Takes over a handler connected elsewhere.
    SignalConnection(gpointer instance, gulong handlerId) : handlerId_(handlerId)
    {
        if (instance && handlerId) {
            instance_ = std::make_unique<GWeakRef>();
            g_weak_ref_init(instance_.get(), instance);
        }
    }

    template <typename Signature, typename Handler>
    static SignalConnection connect(gpointer instance, const char* signal, Handler&& handler, bool after = false)
    {
        using Trampoline = detail::SignalTrampoline<Signature>;
        auto* data = new typename Trampoline::Handler(std::forward<Handler>(handler));
        gulong id = g_signal_connect_data(instance, signal, G_CALLBACK(&Trampoline::call), data, &Trampoline::destroy,
                                          after ? G_CONNECT_AFTER : GConnectFlags(0));
        return SignalConnection(instance, id);
    }

    SignalConnection(SignalConnection&& other) noexcept
        : instance_(std::move(other.instance_)), handlerId_(std::exchange(other.handlerId_, 0))
    {
    }
    SignalConnection& operator=(SignalConnection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            instance_ = std::move(other.instance_);
            handlerId_ = std::exchange(other.handlerId_, 0);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect()
    {
        if (!instance_)
            return;
        if (gpointer instance = g_weak_ref_get(instance_.get())) {
            if (g_signal_handler_is_connected(instance, handlerId_))
                g_signal_handler_disconnect(instance, handlerId_);
            g_object_unref(instance);
        }
        g_weak_ref_clear(instance_.get());
        instance_.reset();
        handlerId_ = 0;
    }

    // Stops and restarts delivery without giving the handler up.
    void block() const { withInstance([this](gpointer i) { g_signal_handler_block(i, handlerId_); }); }
    void unblock() const { withInstance([this](gpointer i) { g_signal_handler_unblock(i, handlerId_); }); }

    bool connected() const { return instance_ != nullptr; }

private:
    template <typename F> void withInstance(F&& f) const
    {
        if (!instance_)
            return;
        if (gpointer instance = g_weak_ref_get(instance_.get())) {
            if (g_signal_handler_is_connected(instance, handlerId_))
                f(instance);
            g_object_unref(instance);
        }
    }

    // A weak reference: an object finalised first has dropped its handlers itself.
    std::unique_ptr<GWeakRef> instance_;
    gulong handlerId_ = 0;
};

} // namespace wendar::ui
