#pragma once

// The interface of the processes service that the content framework calls.

#include "platform/ipc/InterfaceDeclaration.h"

namespace wendar::KestroframeProcessesProtocol {

// Instance ids travel as UUID texts, timeouts in seconds.
inline const ipc::MethodDeclaration launchKestroContent{
    "launchKestroContentWithNetworkProxyPort:with:",
    {{"networkProxyPort", "q"}},
    {{"infrastructureSocket", "h"}, {"pluginSocket", "h"}, {"processId", "i"}, {"instanceId", "s"}}};
inline const ipc::MethodDeclaration downloadAndExtractBundle{
    "downloadAndExtractBundleWithDownloadURL:destinationDirectory:archiveFilename:with:",
    {{"downloadURL", "s"}, {"destinationDirectory", "s"}, {"archiveFilename", "s"}},
    {{"bundlePath", "s"}}};
inline const ipc::MethodDeclaration ensureKestroContentExits{
    "ensureKestroContentExitsWithInstanceId:timeout:with:", {{"instanceId", "s"}, {"timeout", "d"}}, {}};

inline const ipc::InterfaceDeclaration interface{
    "KestroframeProcessesProtocol", {&launchKestroContent, &downloadAndExtractBundle, &ensureKestroContentExits}};

} // namespace wendar::KestroframeProcessesProtocol
