#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace wendar {

// Turns an origin's host into socket addresses. A numeric address is
// converted at once; a name is looked up with getaddrinfo on a thread of the
// resolver's own, so that a slow lookup never stalls the event loop.
class HostResolver {
public:
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    // The addresses in the order to try them, or the lookup's error text.
    using Result = std::variant<std::vector<Address>, std::string>;

    HostResolver() = default;
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // An IPv4 or IPv6 literal (without brackets), or nothing for a name.
    static std::optional<Address> numericAddress(const std::string& host, std::uint16_t port);
    // done runs on the resolver's thread.
    void resolve(std::string host, std::uint16_t port, std::function<void(Result)> done);

private:
    void run();

    struct Lookup {
        std::string host;
        std::uint16_t port;
        std::function<void(Result)> done;
    };
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Lookup> lookups_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace wendar
