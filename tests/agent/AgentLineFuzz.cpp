// Fuzz target of the agent's line handling: the bytes arrive on one connection, cut
// into chunks at places the input chooses, in the agent's real input path. The agent
// works in a home folder of its own and never runs a command.
#define KESTROAGENT_WITHOUT_MAIN
#include "resources/kestroagent.cpp"

#include <cstdio>
#include <cstdlib>

namespace {

struct AgentLineFuzzer {
    Agent agent;
    int peer = -1;

    AgentLineFuzzer() {
        // In memory where possible: an install that succeeds writes its record with fsync.
        char pattern[] = "/dev/shm/kestroagent-fuzz-XXXXXX";
        char fallback[] = "/tmp/kestroagent-fuzz-XXXXXX";
        char* home = mkdtemp(pattern);
        if (home == nullptr) home = mkdtemp(fallback);
        if (home == nullptr) std::abort();
        setenv("HOME", home, 1);
        // The agent's own log lines would drown the fuzzer's output.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        agent.mayRunCommands_ = false;
        if (!agent.setUp()) std::abort();
    }

    void run(const uint8_t* data, size_t size) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        peer = ends[1];
        auto connection = std::make_unique<Connection>();
        connection->id = agent.nextConnectionId_++;
        connection->fd = ends[0];
        Connection& c = *connection;
        agent.connections_[c.id] = std::move(connection);

        // The first byte picks the chunk size, so that lines and characters are split anywhere.
        size_t chunk = size > 0 ? size_t(data[0] % 17) + 1 : 1;
        for (size_t at = size > 0 ? 1 : 0; at < size && !c.closed && !c.closeWhenFlushed; at += chunk) {
            c.input.append(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
            agent.processInput(c);
            drainPeer();
        }
        agent.closeConnection(c);
        agent.sweepConnections();
        agent.forgetIdleBackends();
        close(peer);
    }

    void drainPeer() {
        char buffer[65536];
        while (recv(peer, buffer, sizeof buffer, 0) > 0) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AgentLineFuzzer* fuzzer = new AgentLineFuzzer();
    fuzzer->run(data, size);
    return 0;
}
