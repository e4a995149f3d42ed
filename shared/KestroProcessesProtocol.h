#pragma once

// The interface of the processes service that the application calls. Declared
// once for the service (which exports it) and for its callers.

#include "platform/ipc/InterfaceDeclaration.h"

namespace wendar::KestroProcessesProtocol {

inline const char* const serviceName = "dev.zorvane.KestroProcesses";

inline const ipc::MethodDeclaration ping{"pingWith:", {}, {}};
// The six entries "hostname", "port", "user", "identityFiles",
// "existingIdentityFile", "knownHostsFile"; the last two may be null.
inline const ipc::MethodDeclaration getSSHConfig{
    "getSSHConfigWithHost:with:", {{"host", "s"}}, {{"configuration", "a{sv}"}}};
inline const ipc::MethodDeclaration getSSHAgentSocketPath{
    "getSSHAgentSocketPathWith:", {}, {{"socketPath", "ms"}}};
inline const ipc::MethodDeclaration getWebappDefinitions{
    "getWebappDefinitionsWithDatabasePath:with:", {{"databasePath", "s"}}, {{"definitions", "aa{sv}"}}};
inline const ipc::MethodDeclaration createRepositoryUpdateSocket{
    "createRepositoryUpdateSocketWith:", {}, {{"listeningSocket", "h"}}};
inline const ipc::MethodDeclaration createExternalContentSocket{
    "createExternalContentSocketWith:", {}, {{"listeningSocket", "h"}}};
inline const ipc::MethodDeclaration checkSSHFileExists{
    "checkSSHFileExistsWithFilename:with:", {{"filename", "s"}}, {{"exists", "b"}}};
inline const ipc::MethodDeclaration readSSHIdentityFile{
    "readSSHIdentityFileWithFilename:with:", {{"filename", "s"}}, {{"publicKey", "may"}, {"privateKey", "ay"}}};
inline const ipc::MethodDeclaration checkBackendsPathExists{
    "checkBackendsPathExistsWithRelativePath:with:", {{"relativePath", "s"}}, {{"exists", "b"}}};
// The package as a descriptor opened for reading: packages far larger than a
// bus message may hold pass this way.
inline const ipc::MethodDeclaration readBackendPackage{
    "readBackendPackageWithRelativePath:with:", {{"relativePath", "s"}}, {{"package", "h"}}};
inline const ipc::MethodDeclaration installKestroframeDevKit{
    "installKestroframeDevKitWith:", {}, {{"installedPath", "s"}}};

inline const ipc::InterfaceDeclaration interface{"KestroProcessesProtocol",
                                                 {&ping, &getSSHConfig, &getSSHAgentSocketPath, &getWebappDefinitions,
                                                  &createRepositoryUpdateSocket, &createExternalContentSocket,
                                                  &checkSSHFileExists, &readSSHIdentityFile, &checkBackendsPathExists,
                                                  &readBackendPackage, &installKestroframeDevKit}};

} // namespace wendar::KestroProcessesProtocol
