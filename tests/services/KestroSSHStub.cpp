// Stands in for KestroSSH in the launcher's tests: reports over its socket what
// it was started with, then echoes lines until the other end closes.
//
// Report lines: "arg <argument>", "fd <number>", "env <entry>", "ppid <pid>",
// then "end". Echoes come back as "echo <line>".

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::exit(2);
        }
        done += size_t(n);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--socket-fd") != 0) {
        return 1;
    }
    int socket = std::atoi(argv[2]);
    std::string report;
    for (int i = 0; i < argc; ++i) {
        report += std::string("arg ") + argv[i] + "\n";
    }
    DIR* folder = opendir("/proc/self/fd");
    int listing = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != listing) {
            report += std::string("fd ") + entry->d_name + "\n";
        }
    }
    closedir(folder);
    for (char** entry = environ; *entry; ++entry) {
        report += std::string("env ") + *entry + "\n";
    }
    report += "ppid " + std::to_string(getppid()) + "\nend\n";
    writeAll(socket, report);

    std::string line;
    char c;
    while (read(socket, &c, 1) == 1) {
        if (c == '\n') {
            writeAll(socket, "echo " + line + "\n");
            line.clear();
        } else {
            line += c;
        }
    }
    return 0;
}
