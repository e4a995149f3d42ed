#pragma once

// The interface of the network proxy service. Declared once for the service
// (which exports it) and for its callers, the content framework's processes.

#include "platform/ipc/InterfaceDeclaration.h"

namespace wendar::KestroNetworkProxyProtocol {

inline const char* const serviceName = "dev.zorvane.KestroNetworkProxy";

inline const ipc::MethodDeclaration ping{"pingWith:", {}, {}};
// The proxy's TCP port on 127.0.0.1. A failed start answers with an error of
// the domain "KestroNetworkProxy" (code 1 or 2) in place of the port.
inline const ipc::MethodDeclaration start{"startWith:", {}, {{"port", "q"}}};
// Requests that carry the token may reach the origin (scheme, host, port); a
// new registration under the same id replaces the old one.
inline const ipc::MethodDeclaration registerOrigin{"registerOriginWithId:token:scheme:host:port:with:",
                                                   {{"id", "u"},
                                                    {"token", "s"},
                                                    {"scheme", "s"},
                                                    {"host", "s"},
                                                    {"port", "q"}},
                                                   {}};
inline const ipc::MethodDeclaration unregisterOrigin{"unregisterOriginWithId:with:", {{"id", "u"}}, {}};
// Answers once the listener is closed and the proxied connections are ended;
// registrations stay.
inline const ipc::MethodDeclaration shutdown{"shutdownWith:", {}, {}};

inline const ipc::InterfaceDeclaration interface{
    "KestroNetworkProxyProtocol", {&ping, &start, &registerOrigin, &unregisterOrigin, &shutdown}};

inline const ipc::ServiceDeclaration service{serviceName, {&interface}};

} // namespace wendar::KestroNetworkProxyProtocol
