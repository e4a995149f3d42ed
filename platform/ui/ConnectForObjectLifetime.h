#pragma once

// A signal handler that lives exactly as long as the object that emits: for
// objects no C++ owner outlives, such as a dialog that answers and goes. The
// handler and what it captures are freed when the object is.

#include "platform/ui/SignalConnection.h"

#include <memory>
#include <utility>

namespace wendar::ui {

template <typename Signature, typename Handler>
void connectForObjectLifetime(gpointer instance, const char* signal, Handler handler)
{
    // The handler holds its own connection, so only the object's going ends both.
    auto connection = std::make_shared<SignalConnection>();
    *connection = SignalConnection::connect<Signature>(
        instance, signal,
        [handler = std::move(handler), connection](auto... args) mutable { return handler(args...); });
}

} // namespace wendar::ui
