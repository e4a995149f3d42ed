/*
 * Resolves hosts to socket addresses in three ways. numericAddress answers literals at once, and
 * knownAddresses also answers names of the hosts file. Other names go through resolve, which
 * gathers every caller of one name under a single entry of waitingNames_ and queues the name for
 * up to maximumThreads threads running run(). A separate thread runs readHostsFiles whenever
 * hostsTable() finds the file's stamp changed, and names asked for during the first read wait in
 * waitingForHostsFile_ until it ends. Queues, counts and the table are shared under mutex_, and
 * every callback runs with mutex_ released.
 */
#include "services/networkproxy/HostResolver.h"

#include "platform/values/UnicodeText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace wendar {

namespace {

// Any family other than AF_INET is written as sockaddr_in6; htons puts the port in network byte
// order.
void withPort(HostResolver::Address& address, std::uint16_t port) {
    if (address.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
    }
}

// The text a caller gets when a bound on waiting callers or lookups turns its name away.
const char* const tooManyWaiting = "Too many name lookups are waiting.";

} // namespace

// Copies the entry so that the shared list keeps port 0 and each caller's port goes only into its
// own copy.
HostResolver::Address HostResolver::Addresses::operator[](std::size_t index) const {
    Address address = (*list_)[index];
    withPort(address, port_);
    return address;
}

// An empty lookup function falls back to systemLookup; the reading thread is not started here but
// by the first hostsTable() call that finds a changed stamp.
HostResolver::HostResolver(Lookup lookup, std::string hostsFile, std::function<void()> hostsReadStarts)
    : lookup_(lookup ? std::move(lookup) : Lookup(systemLookup)), hostsFile_(std::move(hostsFile)),
      hostsReadStarts_(std::move(hostsReadStarts)) {}

// stopping_ is set under the lock so that the predicates of both condition variables see it; a
// resolver thread in the middle of a lookup finishes it and answers before its join returns.
HostResolver::~HostResolver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    hostsReadWanted_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    if (hostsReader_.joinable()) {
        hostsReader_.join();
    }
}

std::optional<HostResolver::Address> HostResolver::numericAddress(const std::string& host, std::uint16_t port) {
    Address address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::optional<HostResolver::Addresses> HostResolver::knownAddresses(const std::string& host,
                                                                    std::uint16_t port) {
    // A literal becomes a one-entry list, never looked up and never taken from the file.
    if (std::optional<Address> address = numericAddress(host, port)) {
        return Addresses(std::make_shared<const std::vector<Address>>(1, *address), port);
    }
    std::shared_ptr<const HostsTable> table = hostsTable();
    // Null only during the first read; the caller must then go through resolve, which holds the
    // name until that read ends.
    if (!table) {
        return std::nullopt;
    }
    if (SharedAddresses addresses = addressesIn(table, host)) {
        return Addresses(std::move(addresses), port);
    }
    return std::nullopt;
}

HostResolver::SharedAddresses HostResolver::addressesIn(const std::shared_ptr<const HostsTable>& table,
                                                        const std::string& host) {
    // Keys are lower-cased when the file is read, so this matches only a host that is already
    // lower-case.
    if (auto found = table->find(host); found != table->end()) {
        return found->second;
    }
    if (host == "localhost") {
        // The loopback name, also when the file does not list it.
        static const SharedAddresses loopback = std::make_shared<const std::vector<Address>>(
            std::vector<Address>{*numericAddress("127.0.0.1", 0), *numericAddress("::1", 0)});
        // The list is built once, on the first localhost miss, and shared by every call after.
        return loopback;
    }
    return nullptr;
}

std::shared_ptr<const HostResolver::HostsTable> HostResolver::hostsTable() {
    // stat runs before the lock so that no caller waits on the disk under mutex_. A failed stat
    // leaves no stamp; on the very first call that equals the empty hostsStamp_, so a missing file
    // starts no read and the empty initial table is used.
    struct stat status {};
    std::optional<FileStamp> stamp;
    if (stat(hostsFile_.c_str(), &status) == 0) {
        stamp = FileStamp{status.st_dev, status.st_ino, status.st_size,
                          std::int64_t(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
    }
    std::lock_guard lock(mutex_);
    // At most one read runs at a time; a change seen during a read starts nothing, but the next
    // call after it ends finds a stamp different from the one recorded and starts another.
    if (stamp != hostsStamp_ && !readingHostsFile_ && !stopping_) {
        readingHostsFile_ = true;
        readingStamp_ = stamp;
        // The reading thread is made for the first read and waits on hostsReadWanted_ for later
        // ones.
        if (!hostsReader_.joinable()) {
            hostsReader_ = std::thread([this] { readHostsFiles(); });
        }
        hostsReadWanted_.notify_one();
    }
    if (firstHostsReadUnderWay()) {
        // An empty table would send the file's names to real lookups.
        return nullptr;
    }
    return hostsTable_;
}

void HostResolver::readHostsFiles() {
    std::unique_lock lock(mutex_);
    while (true) {
        hostsReadWanted_.wait(lock, [this] { return stopping_ || readingHostsFile_; });
        if (stopping_) {
            return;
        }
        // A change made while it is read shows in the next stamp.
        std::optional<FileStamp> stamp = readingStamp_;
        // The file is read with the lock released, so callers keep using the previous table
        // meanwhile.
        lock.unlock();
        if (hostsReadStarts_) {
            hostsReadStarts_();
        }
        auto table = std::make_shared<const HostsTable>(readHostsFile(hostsFile_));
        lock.lock();
        // The destructor may have run during the read; the new table is then dropped.
        if (stopping_) {
            return;
        }
        // Setting hostsFileReadOnce_ ends firstHostsReadUnderWay(), so callers from now on queue
        // their own lookups.
        hostsTable_ = std::move(table);
        hostsStamp_ = stamp;
        readingHostsFile_ = false;
        hostsFileReadOnce_ = true;
        // The names that waited for the read: the file's own are answered
        // now, the others become lookups, as if asked for only now.
        std::vector<std::pair<std::vector<Waiter>, Found>> answers;
        for (std::string& host : waitingForHostsFile_) {
            // A name the file gives is answered from it; any other counts against the token of its
            // first waiter, and if that token or the resolver has no room left, every waiter of
            // the name gets the error.
            if (SharedAddresses addresses = addressesIn(hostsTable_, host)) {
                answers.emplace_back(takeWaiters(host), std::move(addresses));
            } else if (WaitingName& name = waitingNames_.at(host);
                       hasRoomForLookup(name.waiters.front().token)) {
                queueLookup(std::move(host), name);
            } else {
                answers.emplace_back(takeWaiters(host), std::string(tooManyWaiting));
            }
        }
        waitingForHostsFile_.clear();
        // Threads are added and woken only after the whole list is handled, and the answers run
        // only once the lock is released.
        addThreadsForQueue();
        lock.unlock();
        wake_.notify_all();
        for (auto& [waiters, found] : answers) {
            answer(waiters, found);
        }
        answers.clear();
        lock.lock();
    }
}

HostResolver::HostsTable HostResolver::readHostsFile(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return {};
    }
    struct stat status {};
    std::string text;
    // Only a regular file is read; a directory, device or FIFO gives an empty table, like a file
    // that cannot be opened.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        text.resize(maximumHostsFileSize);
        std::size_t size = 0;
        while (size < text.size()) {
            ssize_t count = read(fd, text.data() + size, text.size() - size);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // A read error ends the text like end of file, keeping what was read so far.
            if (count <= 0) {
                break;
            }
            size += std::size_t(count);
        }
        text.resize(size);
        // Example: a 3 MiB file yields its first 1 MiB, cut back to the end of its last whole
        // line; a bound reached with no newline at all gives no text.
        if (size == maximumHostsFileSize) {
            // A line cut off at the bound names nothing.
            std::size_t lastEnd = text.rfind('\n');
            text.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
        }
    }
    close(fd);

    std::map<std::string, std::vector<Address>> lists;
    // The addresses each name has so far: a generated file can give one name
    // tens of thousands, and looking through them for every line would take
    // the square of that.
    std::unordered_map<std::string, std::unordered_set<std::string>> listed;
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t lineEnd = rest.find('\n');
        std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
        // Everything from # onward is dropped, also after an address.
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < line.size();) {
            if (isBlank(line[at])) {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < line.size() && !isBlank(line[end])) {
                ++end;
            }
            fields.push_back(line.substr(at, end - at));
            at = end;
        }
        std::optional<Address> address;
        // A line whose first field is not a numeric address is skipped whole, names included.
        if (fields.empty() || !(address = numericAddress(std::string(fields[0]), 0))) {
            continue;
        }
        // The key is the raw socket address with port 0, exact only because numericAddress zeroes
        // the storage first.
        const std::string addressBytes(reinterpret_cast<const char*>(&address->storage), address->length);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            std::string name = asciiLowercased(std::string(fields[i]));
            if (listed[name].insert(addressBytes).second) {
                lists[name].push_back(*address);
            }
        }
    }
    HostsTable table;
    // extract moves each key and list without copying; std::map yields keys in ascending order, so
    // the end hint makes each insert constant time.
    while (!lists.empty()) {
        auto entry = lists.extract(lists.begin());
        table.emplace_hint(table.end(), std::move(entry.key()),
                           std::make_shared<const std::vector<Address>>(std::move(entry.mapped())));
    }
    return table;
}

void HostResolver::resolve(std::string host, std::uint16_t port, const std::string& token,
                           std::function<void(Result)> done) {
    // Answered on the calling thread before any lock is taken.
    if (std::optional<Addresses> addresses = knownAddresses(host, port)) {
        done(std::move(*addresses));
        return;
    }
    {
        std::unique_lock lock(mutex_);
        auto existing = waitingNames_.find(host);
        // A name already waited for only joins its waiters, and during the first read no lookup
        // starts, so the per-token lookup bound is checked only for a new lookup.
        const bool startsLookup = existing == waitingNames_.end() && !firstHostsReadUnderWay();
        TokenCounts& counts = countsByToken_[token];
        if (callersWaiting_ >= maximumCallersWaiting || counts.callers >= maximumCallersWaitingPerToken ||
            (startsLookup && !hasRoomForLookup(token))) {
            // Every thread is held by slow lookups and many more wait: a
            // queue without end would only grow.
            if (counts.callers == 0) {
                // countsByToken_ keeps only tokens with waiting callers, so an entry made just for
                // a rejected call is removed again.
                countsByToken_.erase(token);
            }
            lock.unlock();
            done(std::string(tooManyWaiting));
            return;
        }
        ++counts.callers;
        ++callersWaiting_;
        if (existing != waitingNames_.end()) {
            // A name already asked for is looked up (or read from the file)
            // once for all who wait for it.
            existing->second.waiters.push_back({port, token, std::move(done)});
            // No notify: nothing new was queued.
            return;
        }
        WaitingName& name = waitingNames_[host];
        name.waiters.push_back({port, token, std::move(done)});
        // No thread and no lookup count yet: readHostsFiles decides what happens to the name when
        // the first read ends.
        if (!startsLookup) {
            waitingForHostsFile_.push_back(std::move(host));
            return;
        }
        queueLookup(std::move(host), name);
        addThreadsForQueue();
    }
    // Notified after the lock is released, so the woken thread does not block on it at once.
    wake_.notify_one();
}

bool HostResolver::hasRoomForLookup(const std::string& token) const {
    // Example: a token with 64 names queued or being looked up is refused even when the resolver
    // has only 64 in all; a token missing from countsByToken_ has none.
    if (lookups_ >= maximumWaiting) {
        return false;
    }
    auto counts = countsByToken_.find(token);
    return counts == countsByToken_.end() || counts->second.lookups < maximumWaitingPerToken;
}

void HostResolver::queueLookup(std::string host, WaitingName& name) {
    name.lookupToken = name.waiters.front().token;
    ++countsByToken_[*name.lookupToken].lookups;
    ++lookups_;
    queued_.push_back(std::move(host));
}

void HostResolver::addThreadsForQueue() {
    // Threads not busy count as free for queued names. Example: 2 threads, both busy, with 3 names
    // queued adds 2 more, stopping at maximumThreads. Threads end only in the destructor.
    while (threads_.size() - busyThreads_ < queued_.size() && threads_.size() < maximumThreads) {
        threads_.emplace_back([this] { run(); });
    }
}

HostResolver::LookupResult HostResolver::systemLookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps getaddrinfo from giving each address once per socket type; AI_NUMERICSERV
    // takes the port as a decimal number without a service lookup.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        return std::string(gai_strerror(status));
    }
    std::vector<Address> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(Address::Storage)) {
            continue; // neither IPv4 nor IPv6
        }
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    // If every entry was skipped, the result is an empty list, answered as addresses of size zero
    // rather than as an error.
    return addresses;
}

void HostResolver::run() {
    while (true) {
        std::string host;
        SharedAddresses fromFile;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (stopping_) {
                return;
            }
            host = std::move(queued_.front());
            queued_.pop_front();
            ++busyThreads_;
            // The first read may have ended between the caller's look at the
            // table and its queueing.
            if (hostsFileReadOnce_) {
                fromFile = addressesIn(hostsTable_, host);
            }
        }
        Found found = fromFile;
        if (!fromFile) {
            // The lookup runs without the lock and with port 0; each waiter's port is added when
            // it is answered.
            LookupResult result = lookup_(host, 0);
            if (auto* addresses = std::get_if<std::vector<Address>>(&result)) {
                found = std::make_shared<const std::vector<Address>>(std::move(*addresses));
            } else {
                found = std::move(std::get<std::string>(result));
            }
        }
        std::vector<Waiter> waiters;
        {
            std::lock_guard lock(mutex_);
            // Taken only now, so every caller that joined the name while it was looked up gets
            // this answer too.
            waiters = takeWaiters(host);
            --busyThreads_;
        }
        answer(waiters, found);
    }
}

std::vector<HostResolver::Waiter> HostResolver::takeWaiters(const std::string& host) {
    auto entry = waitingNames_.find(host);
    // host must have an entry in waitingNames_.
    WaitingName name = std::move(entry->second);
    waitingNames_.erase(entry);
    // The lookup count is released before the loop below, which may erase the token entry that .at
    // needs.
    if (name.lookupToken) {
        --lookups_;
        --countsByToken_.at(*name.lookupToken).lookups;
    }
    callersWaiting_ -= name.waiters.size();
    // A token's lookups are started by callers of its own, who wait until
    // they end: one left without callers has no lookups either.
    for (const Waiter& waiter : name.waiters) {
        if (auto counts = countsByToken_.find(waiter.token); --counts->second.callers == 0) {
            countsByToken_.erase(counts);
        }
    }
    return std::move(name.waiters);
}

void HostResolver::answer(std::vector<Waiter>& waiters, const Found& found) {
    for (Waiter& waiter : waiters) {
        // Every waiter shares the same list, each with its own port.
        if (const auto* addresses = std::get_if<SharedAddresses>(&found)) {
            waiter.done(Addresses(*addresses, waiter.port));
        } else {
            waiter.done(std::get<std::string>(found));
        }
    }
}

} // namespace wendar
