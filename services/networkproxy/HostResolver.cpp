#include "services/networkproxy/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace wendar {

HostResolver::HostResolver(Lookup lookup) : lookup_(lookup ? std::move(lookup) : Lookup(systemLookup)) {}

HostResolver::~HostResolver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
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

void HostResolver::resolve(std::string host, std::uint16_t port, std::function<void(Result)> done) {
    if (std::optional<Address> address = numericAddress(host, port)) {
        done(std::vector<Address>{*address});
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (waiting_.size() >= maximumWaiting) {
            // Every thread is held by slow lookups and many more wait: a
            // queue without end would only grow.
            lock.unlock();
            done(std::string("Too many name lookups are waiting."));
            return;
        }
        waiting_.push_back({std::move(host), port, std::move(done)});
        if (idleThreads_ < waiting_.size() && threads_.size() < maximumThreads) {
            threads_.emplace_back([this] { run(); });
        }
    }
    wake_.notify_one();
}

HostResolver::Result HostResolver::systemLookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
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
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

void HostResolver::run() {
    while (true) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            ++idleThreads_;
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            --idleThreads_;
            if (stopping_) {
                return;
            }
            request = std::move(waiting_.front());
            waiting_.pop_front();
        }
        request.done(lookup_(request.host, request.port));
    }
}

} // namespace wendar
