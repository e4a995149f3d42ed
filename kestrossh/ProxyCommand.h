#pragma once

#include <libssh/libssh.h>
#include <sys/types.h>

#include <string>

namespace wendar::kestrossh {

class EndingProxyCommands;

// Why a ProxyCommand cannot be run; message says it to the application.
struct ProxyCommandError {
    std::string message;
};

// What the tokens of a ProxyCommand stand for, as libssh fills them in: %h the
// host (a Hostname line of the configuration already applied), %p the port,
// %r the remote user, %u the local account, %d its ssh folder.
struct ProxyCommandTokens {
    std::string host;
    unsigned int port = 22;
    std::string user;
    std::string localUser;
    std::string sshFolder;

    // What they stand for in session as it would connect now: the user's
    // configuration and the session's own options applied.
    static ProxyCommandTokens of(ssh_session session);
};

// The shell command for a configured ProxyCommand, as libssh ran it: "exec "
// before it unless it starts so, its tokens filled in, %% a percent sign, and
// as long as libssh took it. Throws ProxyCommandError for an unknown token, a
// command longer than that, or a host or user name that the shell would read
// as more than one plain word (libssh's own checks let some through, and
// KestroSSH went on past them).
std::string expandProxyCommand(const std::string& configured, const ProxyCommandTokens& tokens);

// A running ProxyCommand, started as libssh started it: the user's shell
// ($SHELL, else /bin/sh) runs the command with one end of a socket pair as its
// standard input and output; standard error goes to /dev/null, so nothing it
// prints fills KestroSSH's log or holds it open. It keeps no other descriptor,
// and gets the signals and the soft limit of descriptors KestroSSH was started
// with. KestroSSH keeps the other end, which libssh uses (SSH_OPTIONS_FD).
//
// Going away closes that end, unless libssh closed it already (it does when
// the connection fails, and when a session is freed without a disconnect),
// and hands the program to ending: SIGTERM, and SIGKILL after a grace, so
// that nothing waits for it. Lives on the loop's thread; ending must outlive
// it.
class ProxyCommand {
public:
    // Throws ProxyCommandError when it cannot be started.
    ProxyCommand(const std::string& command, EndingProxyCommands& ending);
    ~ProxyCommand();
    ProxyCommand(const ProxyCommand&) = delete;
    ProxyCommand& operator=(const ProxyCommand&) = delete;

    // KestroSSH's end, for libssh.
    int socket() const { return socket_; }

private:
    void closeSocket();

    EndingProxyCommands& ending_;
    int socket_ = -1;
    // What socket_ is: once libssh has closed it, the number may be another
    // descriptor's.
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    pid_t pid_ = -1;
    // Signals and reaping go through it: never to a number that another
    // process may have taken since.
    int pidfd_ = -1;
};

} // namespace wendar::kestrossh
