// The test service of IpcTest: each method exercises one path of the IPC layer.

#include "platform/ipc/ServiceHost.h"
#include "tests/ipc/IpcTestProtocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace wendar;
using namespace wendar::test;

namespace {

// The factory in main builds a new TestObject each time it is called, so calls_ counts the calls
// made on one object; IpcTest expects that count to start anew for each caller.
class TestObject : public ipc::ExportedObject {
public:
    void handleCall(const ipc::MethodDeclaration& method, ipc::Values arguments, ipc::Reply reply) override {
        // Counted before dispatch, so callCount includes the call that asks: a caller's second
        // call answers 2.
        ++calls_;
        if (method == IpcTestProtocol::ping) {
            reply.send();
        } else if (method == IpcTestProtocol::echo) {
            reply.send(std::move(arguments));
        } else if (method == IpcTestProtocol::openPipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                // As with fail, a thrown IpcError reaches the caller as an error with this domain
                // and code.
                throw ipc::IpcError("IpcTest", errno, "pipe");
            }
            const std::string& text = arguments.at(0).asString();
            (void)!write(ends[1], text.data(), text.size());
            // Closing the write end lets the reader meet end of file after the text instead of
            // blocking.
            close(ends[1]);
            reply.send({ipc::FileHandle::adopt(ends[0])});
        } else if (method == IpcTestProtocol::readDescriptor) {
            int descriptor = arguments.at(0).asFileHandle().fileDescriptor();
            std::string text;
            char buffer[256];
            ssize_t n;
            // Reads to end of file, so it only returns once the caller has closed every write end
            // of the pipe.
            while ((n = read(descriptor, buffer, sizeof buffer)) > 0) {
                text.append(buffer, size_t(n));
            }
            reply.send({text});
        } else if (method == IpcTestProtocol::fail) {
            throw ipc::IpcError(arguments.at(0).asString(), arguments.at(1).asInt64(), arguments.at(2).asString());
        } else if (method == IpcTestProtocol::crash) {
            // _exit ends the process at once without sending a reply, so the caller sees NoReply
            // and a later call activates a fresh process.
            _exit(3);
        } else if (method == IpcTestProtocol::forget) {
            // The reply goes unanswered with this scope.
        } else if (method == IpcTestProtocol::answerLater) {
            auto delay = std::chrono::milliseconds(arguments.at(0).asInt64());
            // The reply is captured by value so it outlives handleCall; the caller waits out the
            // delay unless its own timeout fires first.
            std::thread([reply, delay] {
                std::this_thread::sleep_for(delay);
                reply.send();
            }).detach();
        } else if (method == IpcTestProtocol::callCount) {
            reply.send({calls_});
        } else if (method == IpcTestProtocol::badReply) {
            // A string where the declaration says "i"; the caller reports unexpectedValue.
            reply.send({"not a number"});
        }
    }

private:
    std::int32_t calls_ = 0;
};

} // namespace

int main() {
    // Tests of the idle exit give the service a short idle time.
    std::optional<std::chrono::milliseconds> idleTime;
    // With the variable unset, idleTime stays empty and the host is given no idle time.
    if (const char* milliseconds = std::getenv("WENDAR_IPC_TEST_IDLE_MS")) {
        idleTime = std::chrono::milliseconds(std::atoi(milliseconds));
    }
    ipc::ServiceHost host(
        IpcTestProtocol::service, [](const ipc::Peer&) { return std::make_shared<TestObject>(); }, idleTime);
    return host.run();
}
