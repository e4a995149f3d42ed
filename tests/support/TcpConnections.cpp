/*
 * Parses /proc/net/tcp into one TcpConnection per line, reading ports, state and both queues as
 * hex; lines that lack a field are skipped.
 */
#include "tests/support/TcpConnections.h"

#include <fstream>
#include <sstream>
#include <string>

namespace wendar::test {

std::vector<TcpConnection> tcpConnections() {
    // Lines of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", the
    // addresses as hex "address:port", the state and queues as hex numbers.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column headings.
    std::getline(table, line);
    std::vector<TcpConnection> connections;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = remote.find(':');
        const auto localColon = local.find(':');
        const auto queuesColon = queues.find(':');
        // A line without an address:port pair, a state or the two queues is skipped rather than
        // parsed.
        if (colon == std::string::npos || localColon == std::string::npos || state.empty() ||
            queuesColon == std::string::npos) {
            continue;
        }
        // Field order follows TcpConnection: remote port, state, send queue, local port, receive
        // queue. Each is hex, so a port "1F90" reads as 8080; the send queue precedes the colon.
        connections.push_back({std::stoi(remote.substr(colon + 1), nullptr, 16), std::stoi(state, nullptr, 16),
                               std::stoul(queues.substr(0, queuesColon), nullptr, 16),
                               std::stoi(local.substr(localColon + 1), nullptr, 16),
                               std::stoul(queues.substr(queuesColon + 1), nullptr, 16)});
    }
    return connections;
}

} // namespace wendar::test
