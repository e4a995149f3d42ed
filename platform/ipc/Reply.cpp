/*
 * Answers one incoming D-Bus call. Copies of a Reply share a State that holds the invocation and
 * an atomic flag. send and fail claim the flag before answering, and the State's destructor
 * answers with noAnswer when nobody did. Error answers go out under the shared D-Bus error name,
 * with the encoded three-part message.
 */
#include "platform/ipc/Reply.h"

#include "platform/dispatch/Task.h"
#include "platform/ipc/GlibPtr.h"
#include "platform/ipc/ValueCoding.h"

#include <atomic>

namespace wendar::ipc {

namespace {

void returnError(GDBusMethodInvocation* invocation, const IpcError& error) {
    std::string message = error.encodedMessage();
    // GDBus needs the error message to be valid UTF-8, but a description taken from tool output
    // may not be, so invalid bytes are replaced before sending.
    if (!g_utf8_validate(message.data(), gssize(message.size()), nullptr)) {
        GlibPtr<char> valid(g_utf8_make_valid(message.data(), gssize(message.size())));
        message = valid.get();
    }
    // Takes over the invocation's reference.
    g_dbus_method_invocation_return_dbus_error(invocation, IpcError::dbusErrorName, message.c_str());
}

} // namespace

struct Reply::State {
    GDBusMethodInvocation* invocation;
    const MethodDeclaration& method;
    std::atomic<bool> answered{false};

    State(GDBusMethodInvocation* i, const MethodDeclaration& m)
        : invocation(i), method(m) {}
    ~State() {
        // exchange sets the flag and reports whether it was already set, so the destructor answers
        // only when no send or fail has claimed the call.
        if (!answered.exchange(true)) {
            returnError(invocation, IpcError::failure(IpcError::Failure::noAnswer));
        }
    }

    bool claim() {
        // The atomic exchange lets only the first claimant win, even when copies answer from
        // different threads; every later claim returns false and sends nothing.
        if (answered.exchange(true)) {
#if WENDAR_CHECKED_BUILD
            detail::programmingError("service call answered twice");
#endif
            return false;
        }
        return true;
    }
};

Reply::Reply(GDBusMethodInvocation* invocation, const MethodDeclaration& method)
    : state_(std::make_shared<State>(invocation, method)) {}

void Reply::send(Values values) const {
    if (!state_->claim()) {
        return;
    }
    GlibPtr<GUnixFDList> fds(g_unix_fd_list_new());
    GVariant* tuple = nullptr;
    try {
        // The flag is already claimed at this point, so an encoding failure must answer with that
        // error itself, or the caller would get no answer at all.
        tuple = encodeValues(values, state_->method.reply, fds.get());
    } catch (const IpcError& failure) {
        returnError(state_->invocation, failure);
        return;
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(
        state_->invocation, tuple, g_unix_fd_list_get_length(fds.get()) > 0 ? fds.get() : nullptr);
}

void Reply::fail(const IpcError& error) const {
    if (state_->claim()) {
        returnError(state_->invocation, error);
    }
}

bool Reply::isAnswered() const { return state_->answered.load(); }

} // namespace wendar::ipc
