#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wendar {

// Turns an origin's host into socket addresses. A numeric address and a name
// of the hosts file are answered at once, on the caller's thread; any other
// name is looked up with getaddrinfo on one of a few threads of the
// resolver's own, so that a slow lookup stalls neither the event loop nor the
// names that need no lookup. A name is looked up once however many wait for
// it, and what one token can have waiting is bounded, so that one client with
// a slow name cannot fill the queue for the others.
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
    static constexpr std::size_t maximumWaitingPerToken = 64;
    // The hosts file is a short list; what lies beyond this is not read.
    static constexpr std::size_t maximumHostsFileSize = 1024 * 1024;

    // While the hosts file is read for the first time, lookups wait for it, at
    // most this long, rather than miss the names it gives.
    static constexpr std::chrono::milliseconds firstHostsReadPatience{2000};

    // lookup: getaddrinfo unless given (tests give a slow one). hostsReadStarts:
    // runs on the reading thread as each read of the hosts file begins (tests
    // hold a read there).
    explicit HostResolver(Lookup lookup = nullptr, std::string hostsFile = "/etc/hosts",
                          std::function<void()> hostsReadStarts = nullptr);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // An IPv4 or IPv6 literal (without brackets), or nothing for a name.
    static std::optional<Address> numericAddress(const std::string& host, std::uint16_t port);
    // A numeric host, or a name of the hosts file, with its addresses in the
    // file's order; nothing for a name that needs a lookup. Any thread; a name
    // asked for while the file is read for the first time waits for that read.
    std::optional<std::vector<Address>> knownAddresses(const std::string& host, std::uint16_t port);
    // done runs on a resolver thread, or at once on this thread for a host
    // that knownAddresses() answers and when too many lookups wait already
    // (for token, or in all). host: lower-case.
    void resolve(std::string host, std::uint16_t port, const std::string& token, std::function<void(Result)> done);

private:
    static Result systemLookup(const std::string& host, std::uint16_t port);
    void run();

    struct Waiter {
        std::uint16_t port;
        std::string token;
        std::function<void(Result)> done;
    };
    Lookup lookup_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Names in the order they were asked for; each has its waiters.
    std::deque<std::string> queued_;
    std::unordered_map<std::string, std::vector<Waiter>> waitersByName_;
    std::unordered_map<std::string, std::size_t> waitingByToken_;
    std::size_t waiting_ = 0;
    std::size_t idleThreads_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;

    std::string hostsFile_;
    using HostsTable = std::map<std::string, std::vector<Address>>;
    // The table of the hosts file, read again when the file has changed: by
    // one caller at a time and outside the lock, while the others go on with
    // the table before (during the first read, once it is there, or after
    // firstHostsReadPatience).
    std::shared_ptr<const HostsTable> hostsTable();
    // At most its first maximumHostsFileSize bytes, and only from a regular
    // file: anything else names nothing.
    static HostsTable readHostsFile(const std::string& path);
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t modifiedNanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    std::mutex hostsMutex_;
    // Of the file that hostsTable_ was read from.
    std::optional<FileStamp> hostsStamp_;
    std::shared_ptr<const HostsTable> hostsTable_ = std::make_shared<const HostsTable>();
    bool readingHostsFile_ = false;
    bool hostsFileReadOnce_ = false;
    std::condition_variable hostsFileRead_;
    std::function<void()> hostsReadStarts_;
};

} // namespace wendar
