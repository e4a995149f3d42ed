#pragma once

#include "kestrossh/ProxyCommand.h"

#include <libssh/libssh.h>

#include <memory>

namespace wendar::kestrossh {

// Owning pointers for what libssh hands out.
struct SshSessionFree {
    // The ProxyCommand the session reaches its server through, if any: ended
    // once the session is freed, wherever that happens.
    std::unique_ptr<ProxyCommand> proxyCommand;
    void operator()(ssh_session session) {
        ssh_free(session);
        proxyCommand.reset();
    }
};
struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct SshEventFree {
    void operator()(ssh_event event) const { ssh_event_free(event); }
};
struct SshCharFree {
    void operator()(char* text) const { ssh_string_free_char(text); }
};
struct SshHashFree {
    void operator()(unsigned char* hash) const { ssh_clean_pubkey_hash(&hash); }
};

using SshSessionPtr = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;
using SshEventPtr = std::unique_ptr<ssh_event_struct, SshEventFree>;
using SshCharPtr = std::unique_ptr<char, SshCharFree>;
using SshHashPtr = std::unique_ptr<unsigned char, SshHashFree>;

} // namespace wendar::kestrossh
