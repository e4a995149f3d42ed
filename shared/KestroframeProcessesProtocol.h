#pragma once

// The interface of the processes service that the content framework calls.

#include "platform/ipc/InterfaceDeclaration.h"

namespace wendar::KestroframeProcessesProtocol {

// The folder whose subfolders the framework's bundle cache uses: the
// destination of a bundle download must lie inside it ("~" is the home
// folder of the service's user).
inline const char* const bundleCacheFolder = "~/Library/dev.zorvane.Wendar/Caches";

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
