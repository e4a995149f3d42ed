#include "kestrossh/ProxyCommand.h"

#include "kestrossh/DescriptorLimit.h"
#include "kestrossh/EndingProxyCommands.h"
#include "kestrossh/Log.h"
#include "kestrossh/StartedSignals.h"
#include "shared/spawn/SpawnWithDescriptors.h"

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace wendar::kestrossh {

namespace {

// libssh's bounds on the command, before and after its tokens are filled in.
constexpr size_t longestCommand = 4096;
constexpr size_t longestExpandedCommand = 4095;

// A value that the shell reads as one plain word wherever it stands in the
// command, quoted or not, and that no program reads as an option.
bool isPlainWord(std::string_view value) {
    if (value.empty() || value.front() == '-') {
        return false;
    }
    constexpr std::string_view plainMarks = "._-@+:%,";
    return std::all_of(value.begin(), value.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
               byte >= 0x80 || plainMarks.find(c) != std::string_view::npos;
    });
}

const std::string& plainWord(const std::string& value, const char* what) {
    if (!isPlainWord(value)) {
        throw ProxyCommandError{std::string("the ") + what + " " + shortened(value) +
                                " cannot be given to the ProxyCommand, whose shell would read more than a "
                                "plain word in it"};
    }
    return value;
}

} // namespace

ProxyCommandTokens ProxyCommandTokens::of(ssh_session session) {
    ProxyCommandTokens tokens;
    char* host = nullptr;
    if (ssh_options_get(session, SSH_OPTIONS_HOST, &host) == SSH_OK) {
        tokens.host = host;
        ssh_string_free_char(host);
    }
    char* user = nullptr;
    if (ssh_options_get(session, SSH_OPTIONS_USER, &user) == SSH_OK) {
        tokens.user = user;
        ssh_string_free_char(user);
    }
    ssh_options_get_port(session, &tokens.port);
    // libssh's own sources: the password database, $HOME only without an entry.
    const passwd* account = ::getpwuid(::getuid());
    const char* home = account && account->pw_dir ? account->pw_dir : std::getenv("HOME");
    tokens.localUser = account && account->pw_name ? account->pw_name : "";
    tokens.sshFolder = std::string(home ? home : "") + "/.ssh";
    return tokens;
}

std::string expandProxyCommand(const std::string& configured, const ProxyCommandTokens& tokens) {
    // The shell replaces itself with the command, which then gets the signals.
    const std::string command = configured.rfind("exec ", 0) == 0 ? configured : "exec " + configured;
    if (command.size() > longestCommand) {
        throw ProxyCommandError{"the ProxyCommand is longer than " + std::to_string(longestCommand) +
                                " bytes"};
    }
    std::string expanded;
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] != '%') {
            expanded += command[i];
            continue;
        }
        if (++i == command.size()) {
            break; // a % at the end stands for nothing
        }
        switch (command[i]) {
        case '%':
            expanded += '%';
            break;
        case 'h':
            expanded += plainWord(tokens.host, "host name");
            break;
        case 'p':
            expanded += std::to_string(tokens.port);
            break;
        case 'r':
            expanded += plainWord(tokens.user, "user name");
            break;
        case 'u':
            expanded += plainWord(tokens.localUser, "local account name");
            break;
        case 'd':
            expanded += tokens.sshFolder;
            break;
        case 'l':
            // libssh asks for the local host name into a buffer of no length
            // and fills in nothing; kept, so the command runs as it did.
            break;
        default:
            throw ProxyCommandError{std::string("the ProxyCommand has an unknown token %") + command[i]};
        }
    }
    if (expanded.size() > longestExpandedCommand) {
        throw ProxyCommandError{"the ProxyCommand is longer than " + std::to_string(longestExpandedCommand) +
                                " bytes with its tokens filled in"};
    }
    return expanded;
}

ProxyCommand::ProxyCommand(const std::string& command, EndingProxyCommands& ending) : ending_(ending) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw ProxyCommandError{std::string("cannot make the ProxyCommand's socket: ") +
                                std::strerror(errno)};
    }
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0') {
        shell = "/bin/sh";
    }
    StartedProgramSettings settings;
    settings.blockedSignals = StartedSignals::mask();
    settings.pipeSignalIgnored = StartedSignals::pipeSignalIgnored();
    settings.softDescriptorLimit = DescriptorLimit::original();
    // Wrappers run their relay in the background (relay & wait): ending the
    // group ends the relay with them.
    settings.ownProcessGroup = true;
    try {
        pid_ = spawnOnDescriptor(shell, {shell, "-c", command}, pair[1], settings);
    } catch (const SpawnFailure& failure) {
        ::close(pair[0]);
        ::close(pair[1]);
        throw ProxyCommandError{std::string("cannot run the ProxyCommand: ") + std::strerror(failure.code)};
    }
    ::close(pair[1]);
    socket_ = pair[0];
    struct stat identity {};
    if (::fstat(socket_, &identity) == 0) {
        socketDevice_ = identity.st_dev;
        socketInode_ = identity.st_ino;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        const int error = errno;
        // Still an unreaped child of ours: the number, and its group's, are
        // its own.
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        // Killed, it is gone at once, unless the kernel holds it (a file
        // system that hangs): then it is left unreaped rather than the loop
        // held for it.
        for (int look = 0; look < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++look) {
            ::usleep(20'000);
        }
        closeSocket();
        throw ProxyCommandError{std::string("cannot watch the ProxyCommand: ") + std::strerror(error)};
    }
}

ProxyCommand::~ProxyCommand() {
    // Its input ends first, then it gets SIGTERM, as libssh did it.
    closeSocket();
    ending_.end(pid_, pidfd_);
}

void ProxyCommand::closeSocket() {
    struct stat identity {};
    if (socket_ >= 0 && ::fstat(socket_, &identity) == 0 && identity.st_dev == socketDevice_ &&
        identity.st_ino == socketInode_) {
        ::close(socket_);
    }
    socket_ = -1;
}

} // namespace wendar::kestrossh
