#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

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
// it, and the lookups one token can have waiting are bounded, so that one
// client with slow names cannot fill the queue for the others.
//
// The hosts file is read on a thread of its own, never on a caller's: the
// callers are the proxy's event loops, and one of them reading a large file
// (or waiting for another's read) would hold every connection it serves.
// Names asked for during the first read wait for it, without a thread, and
// are then answered from it or looked up.
class HostResolver {
public:
    struct Address {
        // An IPv4 or IPv6 socket address, ss_family first as in every one.
        // Not a sockaddr_storage, which is four times as large: a name of
        // the hosts file can have tens of thousands of addresses.
        union Storage {
            sockaddr_in6 v6; // first: the largest, which {} fills with zeros
            sockaddr_in v4;
            sa_family_t ss_family;
        } storage{};
        socklen_t length = 0;
    };
    // The addresses of a host in the order to try them, each with the port
    // asked for. The list is shared, never copied: by everyone who asked for
    // the host, and for a name of the hosts file with the table it came from.
    // A name there can have tens of thousands of addresses, and a connection
    // holds its answer until it has connected. The list is the name's own,
    // not a part of the table: a connection that waits keeps no table alive
    // after a newer one has replaced it.
    class Addresses {
    public:
        Addresses() = default;
        Addresses(std::shared_ptr<const std::vector<Address>> list, std::uint16_t port)
            : list_(std::move(list)), port_(port) {}
        std::size_t size() const { return list_ ? list_->size() : 0; }
        // The one at index, with the port.
        Address operator[](std::size_t index) const;

    private:
        std::shared_ptr<const std::vector<Address>> list_;
        std::uint16_t port_ = 0;
    };
    // The addresses, or why there are none.
    using Result = std::variant<Addresses, std::string>;
    // What a lookup finds: the addresses in the order to try them, or its
    // error text.
    using LookupResult = std::variant<std::vector<Address>, std::string>;
    using Lookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

    static constexpr std::size_t maximumThreads = 4;
    // Names being looked up or waiting for a thread: in all, and asked for
    // first by one token. They keep one token from holding the threads. A
    // caller that joins a name already asked for, or that waits for the hosts
    // file's first read, needs no thread and is not one of them.
    static constexpr std::size_t maximumWaiting = 1024;
    static constexpr std::size_t maximumWaitingPerToken = 64;
    // Callers waiting for whatever reason, in all and of one token. Each
    // holds only a little memory, until its name is answered (also after its
    // connection has gone): the bounds lie far above the requests that a page
    // or a client's pool of connections makes at once, and above the
    // connections the proxy serves at once.
    static constexpr std::size_t maximumCallersWaiting = 16384;
    static constexpr std::size_t maximumCallersWaitingPerToken = 4096;
    // The hosts file is a short list; what lies beyond this is not read.
    static constexpr std::size_t maximumHostsFileSize = 1024 * 1024;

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
    // file's order; nothing for a name that needs a lookup, or while the file
    // is read for the first time. Any thread; never waits and never reads
    // the file (a read it finds due starts on the reading thread).
    std::optional<Addresses> knownAddresses(const std::string& host, std::uint16_t port);
    // done runs on a resolver thread, or at once on this thread for a host
    // that knownAddresses() answers and when too much waits already (for
    // token, or in all). host: lower-case. Never waits.
    void resolve(std::string host, std::uint16_t port, const std::string& token, std::function<void(Result)> done);

private:
    static LookupResult systemLookup(const std::string& host, std::uint16_t port);
    void run();

    using SharedAddresses = std::shared_ptr<const std::vector<Address>>;
    // What a name was found to be: its addresses (port 0), or why it has none.
    using Found = std::variant<SharedAddresses, std::string>;
    struct Waiter {
        std::uint16_t port;
        std::string token;
        std::function<void(Result)> done;
    };
    struct WaitingName {
        // In the order they asked for it.
        std::vector<Waiter> waiters;
        // Whose lookups it counts against once it is one (the first
        // waiter's token); none while it waits for the hosts file.
        std::optional<std::string> lookupToken;
    };
    struct TokenCounts {
        std::size_t lookups = 0;
        std::size_t callers = 0;
    };
    // The rest with mutex_ held.
    // Whether token may start one more lookup.
    bool hasRoomForLookup(const std::string& token) const;
    // Queues host, waited for as name, as a lookup of its first waiter's token.
    void queueLookup(std::string host, WaitingName& name);
    // The waiters of host, no longer counted as waiting.
    std::vector<Waiter> takeWaiters(const std::string& host);
    // A thread for each queued name, up to the bound.
    void addThreadsForQueue();
    // Without the lock: each waiter gets what was found, with its port.
    static void answer(std::vector<Waiter>& waiters, const Found& found);

    Lookup lookup_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Names in the order they were asked for; each has its waiters.
    std::deque<std::string> queued_;
    // Names asked for during the hosts file's first read, in order; they go
    // on when it ends.
    std::vector<std::string> waitingForHostsFile_;
    std::unordered_map<std::string, WaitingName> waitingNames_;
    // Tokens with callers waiting.
    std::unordered_map<std::string, TokenCounts> countsByToken_;
    std::size_t lookups_ = 0;
    std::size_t callersWaiting_ = 0;
    // Threads that are looking up a name now.
    std::size_t busyThreads_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;

    std::string hostsFile_;
    // Each name's addresses (port 0) a list of its own.
    using HostsTable = std::map<std::string, SharedAddresses>;
    // The table of the hosts file, with a read started when the file has
    // changed; while one runs, callers go on with the table before. None
    // during the first read.
    std::shared_ptr<const HostsTable> hostsTable();
    // A name of the table with its addresses (port 0), and "localhost" also
    // when the table does not give it; nullptr for another name.
    static SharedAddresses addressesIn(const std::shared_ptr<const HostsTable>& table,
                                       const std::string& host);
    // With mutex_ held: whether a name asked for now waits for the first read.
    bool firstHostsReadUnderWay() const { return readingHostsFile_ && !hostsFileReadOnce_; }
    // The reading thread.
    void readHostsFiles();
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
    // The rest with mutex_ held.
    // Of the file that hostsTable_ was read from, and of the one being read.
    std::optional<FileStamp> hostsStamp_;
    std::optional<FileStamp> readingStamp_;
    std::shared_ptr<const HostsTable> hostsTable_ = std::make_shared<const HostsTable>();
    bool readingHostsFile_ = false;
    bool hostsFileReadOnce_ = false;
    std::condition_variable hostsReadWanted_;
    std::thread hostsReader_;
    std::function<void()> hostsReadStarts_;
};

} // namespace wendar
