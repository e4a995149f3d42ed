#pragma once

#include "platform/ipc/InterfaceDeclaration.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/Value.h"

#include <memory>

typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace wendar::ipc {

// The answer to one incoming call. Copies share one state: the first send()
// or fail() answers the caller; answering twice is a programming error (it
// aborts in checked builds). When the last copy goes unanswered, the caller
// gets IpcError(noAnswer), so no caller waits for a reply that will never come.
//
// May be answered from any thread.
class Reply {
public:
    // For ServiceHost: adopts the reference to the invocation that GDBus
    // handed to the method handler (answering gives it back); the reply values
    // are checked against method.reply.
    Reply(GDBusMethodInvocation* invocation, const MethodDeclaration& method);

    // Values in the order of the method's reply declaration. Values that do
    // not fit the declaration turn into an IpcError(unexpectedValue) answer.
    void send(Values values = {}) const;
    void fail(const IpcError& error) const;
    bool isAnswered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace wendar::ipc
