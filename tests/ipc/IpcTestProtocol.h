#pragma once

// The interface of the test service that IpcTest activates on a private bus.

#include "platform/ipc/InterfaceDeclaration.h"

namespace wendar::test::IpcTestProtocol {

inline const char* const serviceName = "dev.zorvane.IpcTest";

inline const ipc::MethodDeclaration ping{"pingWith:", {}, {}};
inline const ipc::MethodDeclaration echo{"echoWithText:number:flag:bytes:optional:dictionary:strings:wide:with:",
                                         {{"text", "s"},
                                          {"number", "i"},
                                          {"flag", "b"},
                                          {"bytes", "ay"},
                                          {"optional", "ms"},
                                          {"dictionary", "a{sv}"},
                                          {"strings", "as"},
                                          {"wide", "x"}},
                                         {{"text", "s"},
                                          {"number", "i"},
                                          {"flag", "b"},
                                          {"bytes", "ay"},
                                          {"optional", "ms"},
                                          {"dictionary", "a{sv}"},
                                          {"strings", "as"},
                                          {"wide", "x"}}};
// Answers the read end of a pipe that holds text.
inline const ipc::MethodDeclaration openPipe{"openPipeWithText:with:", {{"text", "s"}}, {{"pipe", "h"}}};
// Reads the descriptor to its end and answers what it held.
inline const ipc::MethodDeclaration readDescriptor{"readDescriptorWithHandle:with:", {{"handle", "h"}}, {{"text", "s"}}};
inline const ipc::MethodDeclaration fail{"failWithDomain:code:description:with:",
                                         {{"domain", "s"}, {"code", "x"}, {"description", "s"}},
                                         {}};
// The service process ends without answering.
inline const ipc::MethodDeclaration crash{"crashWith:", {}, {}};
// The handler drops its reply without answering.
inline const ipc::MethodDeclaration forget{"forgetWith:", {}, {}};
// Answers from another thread after the delay.
inline const ipc::MethodDeclaration answerLater{"answerLaterWithMilliseconds:with:", {{"milliseconds", "u"}}, {}};
// How many calls this caller made so far, this one included.
inline const ipc::MethodDeclaration callCount{"callCountWith:", {}, {{"count", "i"}}};
// A reply value that does not fit the declared type.
inline const ipc::MethodDeclaration badReply{"badReplyWith:", {}, {{"number", "i"}}};

inline const ipc::InterfaceDeclaration interface{
    "IpcTestProtocol", {&ping, &echo, &openPipe, &readDescriptor, &fail, &crash, &forget, &answerLater, &callCount,
                        &badReply}};

inline const ipc::ServiceDeclaration service{serviceName, {&interface}};

} // namespace wendar::test::IpcTestProtocol
