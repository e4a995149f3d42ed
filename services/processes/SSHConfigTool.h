#pragma once

#include "platform/ipc/Reply.h"

#include <string>

namespace wendar {

// GetSSHConfig: runs "/usr/bin/ssh -G -- <destination>" and answers the reply
// once the tool has exited, through SSHConfigOutputParser. Both pipes are
// drained while the tool runs, so a tool that writes much never stalls.
//
// The "--" keeps a destination that begins with "-" from being read as an
// option of the tool.
//
// Call on a thread whose thread-default main context runs (the service's main
// thread): the tool's end is noticed there. Returns at once.
class SSHConfigTool {
public:
    static void run(const std::string& destination, ipc::Reply reply);
};

} // namespace wendar
