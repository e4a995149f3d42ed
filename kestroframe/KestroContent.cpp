// KestroContent: the content process that the processes service starts for
// the content framework.
//
//   KestroContent --infra-socket-fd N --plugin-socket-fd M --network-proxy-port P
//
// It checks that N and M are connected stream sockets, greets on each
// ("KestroContent infrastructure ready\n", "KestroContent plugin ready\n") so
// that its peer knows it has them, and exits when the peer has closed both.
// Anything it reads is discarded. Exit status 0 after both closed, 2 for a
// command line it does not understand or descriptors that are not sockets.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool parseNumber(std::string_view text, long& value, long minimum, long maximum) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= minimum && value <= maximum;
}

bool isConnectedStreamSocket(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return false;
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
}

void greet(int fd, const std::string& greeting) {
    const char* data = greeting.data();
    size_t left = greeting.size();
    while (left > 0) {
        ssize_t sent = send(fd, data, left, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // the peer is gone; its end-of-file follows
        }
        data += sent;
        left -= size_t(sent);
    }
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "KestroContent: %s\nusage: KestroContent --infra-socket-fd N --plugin-socket-fd M "
                 "--network-proxy-port P\n",
                 why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long infra = -1;
    long plugin = -1;
    long port = -1;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) {
            return usage("missing value");
        }
        std::string_view option = argv[i];
        std::string_view value = argv[i + 1];
        bool valid = false;
        if (option == "--infra-socket-fd") {
            valid = parseNumber(value, infra, 0, 1 << 20);
        } else if (option == "--plugin-socket-fd") {
            valid = parseNumber(value, plugin, 0, 1 << 20);
        } else if (option == "--network-proxy-port") {
            valid = parseNumber(value, port, 0, 65535);
        }
        if (!valid) {
            return usage("invalid argument");
        }
    }
    if (infra < 0 || plugin < 0 || port < 0 || infra == plugin) {
        return usage("missing argument");
    }
    if (!isConnectedStreamSocket(int(infra)) || !isConnectedStreamSocket(int(plugin))) {
        return usage("the socket descriptors are not connected stream sockets");
    }

    greet(int(infra), "KestroContent infrastructure ready\n");
    greet(int(plugin), "KestroContent plugin ready\n");

    pollfd watched[2] = {{int(infra), POLLIN, 0}, {int(plugin), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        for (auto& watch : watched) {
            if (watch.fd < 0 || watch.revents == 0) {
                continue;
            }
            char buffer[4096];
            ssize_t count = read(watch.fd, buffer, sizeof buffer);
            if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
                close(watch.fd);
                watch.fd = -1; // poll skips negative descriptors
                --open;
            }
        }
    }
    return 0;
}
