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
// converted at once, on the caller's thread; a name is looked up with
// getaddrinfo on one of a few threads of the resolver's own, so that a slow
// lookup neither stalls the event loop nor the lookups of other names.
class HostResolver {
public:
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;
    };
    // The addresses in the order to try them, or the lookup's error text.
    using Result = std::variant<std::vector<Address>, std::string>;
    using Lookup = std::function<Result(const std::string& host, std::uint16_t port)>;

    static constexpr std::size_t maximumThreads = 4;
    static constexpr std::size_t maximumWaiting = 1024;

    // lookup: getaddrinfo unless given (tests give a slow one).
    explicit HostResolver(Lookup lookup = nullptr);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // An IPv4 or IPv6 literal (without brackets), or nothing for a name.
    static std::optional<Address> numericAddress(const std::string& host, std::uint16_t port);
    // done runs on a resolver thread, or at once on this thread for a numeric
    // host and when too many lookups wait already.
    void resolve(std::string host, std::uint16_t port, std::function<void(Result)> done);

private:
    static Result systemLookup(const std::string& host, std::uint16_t port);
    void run();

    struct Request {
        std::string host;
        std::uint16_t port;
        std::function<void(Result)> done;
    };
    Lookup lookup_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> waiting_;
    std::size_t idleThreads_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace wendar
