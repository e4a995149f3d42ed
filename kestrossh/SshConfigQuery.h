#pragma once

#include "kestrossh/EventLoop.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wendar::kestrossh {

// What the user's ssh configuration says about checking one destination's host
// key, as the system's ssh tool evaluates it (Host and Match blocks, Include,
// /etc/ssh/ssh_config).
struct HostKeySettings {
    enum class Unknown {
        refuse,    // StrictHostKeyChecking yes or ask (we cannot ask): refuse unknown keys
        acceptNew, // accept-new: accept and remember unknown keys
        accept,    // no / off: accept and remember unknown keys
    };
    Unknown unknownHostKeys = Unknown::refuse;
    // HashKnownHosts: new entries hide the host name behind a salted hash.
    bool hashKnownHosts = false;
    // Absolute paths; empty lists mean libssh's defaults.
    std::vector<std::string> userKnownHostsFiles;
    std::vector<std::string> globalKnownHostsFiles;
};

// Parses the output of `ssh -G` into settings; paths starting with "~/" or
// holding %d/%u are expanded with home and userName.
HostKeySettings parseSshDashG(const std::string& output, const std::string& home,
                              const std::string& userName);

// Runs `ssh -G -p <port> -l <user> -- <host>` without blocking the loop and
// calls done once with the settings, or with the safe defaults (refuse unknown
// keys, libssh's files) when ssh is missing, fails or takes longer than the
// time limit. Destroying the query kills the child.
class SshConfigQuery {
public:
    SshConfigQuery(EventLoop& loop, const std::string& host, int port, const std::string& user,
                   std::function<void(HostKeySettings)> done);
    ~SshConfigQuery();
    SshConfigQuery(const SshConfigQuery&) = delete;
    SshConfigQuery& operator=(const SshConfigQuery&) = delete;

private:
    void handleReadable();
    void tryReap();
    void finish(bool useOutput);
    void stopChild();

    EventLoop& loop_;
    std::function<void(HostKeySettings)> done_;
    pid_t pid_ = -1;
    int pipe_ = -1;
    EventLoop::WatchId watchId_ = 0;
    EventLoop::TimerId timeoutTimer_ = 0;
    EventLoop::TimerId reapTimer_ = 0;
    std::string output_;
    bool finished_ = false;
};

} // namespace wendar::kestrossh
