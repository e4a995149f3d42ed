/*
 * Implements the caller's side of a service. call() copies the target names, connects to the
 * session bus, encodes the arguments together with any file descriptors and starts an asynchronous
 * GDBus call. Its callback decodes the reply against the method's declaration and resumes the
 * awaiting coroutine with the values or an IpcError. send() starts the same call from a spawned
 * task and drops the answer. startCall serves both paths, and a PendingCall carries the
 * continuation and the method to callFinished, which takes ownership of it.
 */
#include "platform/ipc/RemoteService.h"

#include "platform/ipc/SessionBus.h"
#include "platform/ipc/ValueCoding.h"

#include <algorithm>

namespace wendar::ipc {

namespace {

// Allocated once per call and handed to GDBus as user data; callFinished deletes it.
struct PendingCall {
    Continuation<Values> continuation;
    const MethodDeclaration& method;
};

void callFinished(GObject* source, GAsyncResult* result, gpointer data) {
    // Taking ownership first frees the record on every path out of the callback.
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GUnixFDList* fdsOut = nullptr;
    GlibPtr<GVariant> reply(
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fdsOut, result, &error));
    GlibPtr<GUnixFDList> fds(fdsOut);
    // A null reply means GDBus failed the call. The GError is converted and freed before the
    // caller is resumed with the resulting IpcError.
    if (!reply) {
        IpcError failure = errorFromGError(error);
        g_error_free(error);
        pending->continuation.resumeThrowing(std::move(failure));
        return;
    }
    // Decoding throws IpcError when the reply does not fit the declaration; the caller then
    // receives that error instead of values.
    try {
        pending->continuation.resume(decodeValues(reply.get(), pending->method.reply, fds.get()));
    } catch (const IpcError& failure) {
        pending->continuation.resumeThrowing(failure);
    }
}

void ignoreAnswer(GObject* source, GAsyncResult* result, gpointer) {
    // Finishing the call releases the reply; its result and any error are discarded.
    GlibPtr<GVariant> reply(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr,
                                                                            result, nullptr));
}

// Starts the call; on success the callback owns `data`. Throws IpcError when
// the call cannot even be sent (arguments that do not fit).
void startCall(GDBusConnection* connection, const std::string& serviceName, const std::string& objectPath, const std::string& interfaceName,
               const MethodDeclaration& method, const Values& arguments, int timeoutMs,
               GAsyncReadyCallback callback, gpointer data) {
    // Encoding may move file descriptors into this list, and it goes to GDBus only when it is not
    // empty.
    GlibPtr<GUnixFDList> fds(g_unix_fd_list_new());
    GlibPtr<GVariant> parameters(adoptVariant(encodeValues(arguments, method.arguments, fds.get())));
    // With the expected reply type given, GDBus itself rejects a reply of another type before
    // callFinished decodes it.
    GlibPtr<GVariantType> replyType(g_variant_type_new(dbusSignature(method.replySignature()).c_str()));
    g_dbus_connection_call_with_unix_fd_list(connection, serviceName.c_str(), objectPath.c_str(),
                                             interfaceName.c_str(), method.name().c_str(), parameters.get(),
                                             replyType.get(), G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                             g_unix_fd_list_get_length(fds.get()) > 0 ? fds.get() : nullptr,
                                             nullptr, callback, data);
}

} // namespace

RemoteService::RemoteService(std::string serviceName, const InterfaceDeclaration& interface)
    : serviceName_(std::move(serviceName)), objectPath_(objectPathForService(serviceName_)),
      interfaceName_(interface.interfaceName()) {}

Task<Values> RemoteService::call(const MethodDeclaration& method, Values arguments,
                                 std::optional<std::chrono::milliseconds> timeout) const {
    // The task starts when it is awaited; from then on it needs nothing of this object.
    std::string serviceName = serviceName_;
    std::string objectPath = objectPath_;
    std::string interfaceName = interfaceName_;
    // G_MAXINT tells GDBus to wait without limit. A given timeout is clamped to 0..G_MAXINT, so a
    // negative or very large duration cannot overflow the int.
    int timeoutMs = G_MAXINT;
    if (timeout) {
        timeoutMs = int(std::clamp<std::int64_t>(timeout->count(), 0, G_MAXINT));
    }
    GlibPtr<GDBusConnection> connection = co_await SessionBus::connect();
    // The lambda captures the coroutine's locals by reference; they live in the coroutine frame,
    // which stays suspended until the continuation resumes it.
    co_return co_await withContinuation<Values>([&](Continuation<Values> continuation) {
        // The continuation is copied into the record so that callFinished can resume the coroutine
        // later.
        auto pending = std::make_unique<PendingCall>(PendingCall{continuation, method});
        try {
            startCall(connection.get(), serviceName, objectPath, interfaceName, method, arguments, timeoutMs, callFinished,
                      pending.get());
            // Ownership passes to callFinished only after startCall returns. If encoding throws,
            // the unique_ptr still frees the record and the caller is resumed with the error at
            // once.
            pending.release();
        } catch (const IpcError& failure) {
            continuation.resumeThrowing(failure);
        }
    });
}

void RemoteService::send(const MethodDeclaration& method, Values arguments) const {
    // The names and arguments become parameters of the coroutine, so the spawned task holds its
    // own copies and does not need this object. method stays a reference because declarations live
    // as long as the program.
    spawn([](std::string serviceName, std::string objectPath, std::string interfaceName,
             const MethodDeclaration& method, Values arguments) -> Task<void> {
        try {
            GlibPtr<GDBusConnection> connection = co_await SessionBus::connect();
            startCall(connection.get(), serviceName, objectPath, interfaceName, method, arguments, G_MAXINT,
                      ignoreAnswer, nullptr);
        } catch (const IpcError&) {
            // Nobody waits for the answer, so nobody hears of the failure either.
        }
    }(serviceName_, objectPath_, interfaceName_, method, std::move(arguments)));
}

} // namespace wendar::ipc
