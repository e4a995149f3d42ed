#pragma once

#include <functional>
#include <optional>
#include <string>

namespace wendar::test {

// Addresses that hear nothing back in runInNetworkWithBlackHoles: a range kept
// for documentation, which leads nowhere on any network.
inline constexpr const char* blackHoledAddresses = "192.0.2.0/24";

// Runs body on a thread of its own, in a network namespace of its own whose
// loopback is up and where every address of blackHoledAddresses leads into a
// tun device that nobody reads: a connection to one of them hears nothing
// back, as from a host behind a firewall that drops every packet or behind a
// dead route, and nothing leaves the machine. The threads and processes that
// body starts are there too, and find hosts (the file's content) as
// /etc/hosts, in a mount namespace of the thread's own. Returns why it cannot
// (a container may not let even root make a namespace), or nothing once body
// has run; what body throws is thrown on.
std::optional<std::string> runInNetworkWithBlackHoles(const std::string& hosts,
                                                      const std::function<void()>& body);

} // namespace wendar::test
