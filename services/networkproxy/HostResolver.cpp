#include "services/networkproxy/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace wendar {

HostResolver::~HostResolver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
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
    {
        std::lock_guard lock(mutex_);
        lookups_.push_back({std::move(host), port, std::move(done)});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_one();
}

void HostResolver::run() {
    while (true) {
        Lookup lookup;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !lookups_.empty(); });
            if (stopping_) {
                return;
            }
            lookup = std::move(lookups_.front());
            lookups_.pop_front();
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string service = std::to_string(lookup.port);
        int status = getaddrinfo(lookup.host.c_str(), service.c_str(), &hints, &found);
        if (status != 0) {
            lookup.done(std::string(gai_strerror(status)));
            continue;
        }
        std::vector<Address> addresses;
        for (addrinfo* entry = found; entry; entry = entry->ai_next) {
            Address address;
            std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
            address.length = entry->ai_addrlen;
            addresses.push_back(address);
        }
        freeaddrinfo(found);
        lookup.done(std::move(addresses));
    }
}

} // namespace wendar
