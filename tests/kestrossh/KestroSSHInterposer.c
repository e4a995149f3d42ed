// Loaded into KestroSSH with LD_PRELOAD by the bounds test, to make what the
// machine seldom does happen on cue, and to watch what cannot be seen from
// outside:
// - while the file that WENDAR_REFUSE_CHANNELS names exists, libssh makes no
//   new channel (as when it runs out of memory);
// - WENDAR_ACCEPT_COUNT names a file that holds the most connections
//   accepted between two polls of the event loop.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

void* ssh_channel_new(void* session) {
    static void* (*real)(void*);
    const char* refusal = getenv("WENDAR_REFUSE_CHANNELS");
    if (refusal != NULL && access(refusal, F_OK) == 0) {
        return NULL;
    }
    if (real == NULL) {
        real = (void* (*)(void*))dlsym(RTLD_NEXT, "ssh_channel_new");
    }
    return real(session);
}

static int acceptedThisRound;
static int mostAcceptedInARound;

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static int (*real)(struct pollfd*, nfds_t, int);
    if (real == NULL) {
        real = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    }
    acceptedThisRound = 0;
    return real(fds, count, timeout);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    static int (*real)(int, struct sockaddr*, socklen_t*, int);
    if (real == NULL) {
        real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
    }
    const int accepted = real(fd, address, length, flags);
    const char* countFile = getenv("WENDAR_ACCEPT_COUNT");
    if (accepted >= 0 && countFile != NULL && ++acceptedThisRound > mostAcceptedInARound) {
        mostAcceptedInARound = acceptedThisRound;
        const int out = open(countFile, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out >= 0) {
            char text[32];
            const int size = snprintf(text, sizeof text, "%d\n", mostAcceptedInARound);
            if (write(out, text, (size_t)size) < 0) {
                // the test sees the old count
            }
            close(out);
        }
    }
    return accepted;
}
