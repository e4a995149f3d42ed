// A small HTTP server in one file: POSIX sockets, one connection at a time.
// It listens on 127.0.0.1 at $PORT, or at a free port when PORT is not set;
// the agent finds the port and announces it, and Wendar forwards it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

static const char page[] =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>C++ Web App</title></head>\n"
    "<body><h1>Hello from your backend</h1>\n"
    "<p>Edit main.cpp and reinstall the backend to see your changes.</p></body></html>\n";

int main() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char* port = std::getenv("PORT");
    address.sin_port = htons(port ? static_cast<uint16_t>(std::atoi(port)) : 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::printf("Listening on http://127.0.0.1:%d/\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        // Read the request head; this server answers every request with the page.
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            ssize_t count = read(client, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(count));
        }
        std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                               std::to_string(sizeof page - 1) + "\r\nConnection: close\r\n\r\n" + page;
        ssize_t ignored = write(client, response.data(), response.size());
        (void)ignored;
        close(client);
    }
}
