// Loaded into KestroSSH with LD_PRELOAD by the bounds test, to make what the
// machine seldom does happen on cue, and to watch what cannot be seen from
// outside:
// - while the file that WENDAR_REFUSE_CHANNELS names exists, libssh makes no
//   new channel (as when it runs out of memory);
// - WENDAR_ACCEPT_COUNT names a file that holds the most connections
//   accepted between two polls of the event loop;
// - WENDAR_DESCRIPTOR_LIMIT_READS names a file that holds how often the
//   descriptor limit was read so far, as of the event loop's last poll (a
//   write for each read would cost more than the read).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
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
static unsigned long limitReads;
static unsigned long limitReadsWritten;

static void writeCount(const char* file, unsigned long count) {
    const int out = open(file, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out >= 0) {
        char text[32];
        const int size = snprintf(text, sizeof text, "%lu\n", count);
        if (write(out, text, (size_t)size) < 0) {
            // the test sees the old count
        }
        close(out);
    }
}

static void countLimitRead(int resource) {
    if (resource == RLIMIT_NOFILE) {
        __atomic_add_fetch(&limitReads, 1, __ATOMIC_RELAXED);
    }
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
    static int (*real)(__rlimit_resource_t, struct rlimit*);
    if (real == NULL) {
        real = (int (*)(__rlimit_resource_t, struct rlimit*))dlsym(RTLD_NEXT, "getrlimit");
    }
    countLimitRead(resource);
    return real(resource, limit);
}

int getrlimit64(__rlimit_resource_t resource, struct rlimit64* limit) {
    static int (*real)(__rlimit_resource_t, struct rlimit64*);
    if (real == NULL) {
        real = (int (*)(__rlimit_resource_t, struct rlimit64*))dlsym(RTLD_NEXT, "getrlimit64");
    }
    countLimitRead(resource);
    return real(resource, limit);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static int (*real)(struct pollfd*, nfds_t, int);
    if (real == NULL) {
        real = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    }
    acceptedThisRound = 0;
    const char* readsFile = getenv("WENDAR_DESCRIPTOR_LIMIT_READS");
    const unsigned long reads = __atomic_load_n(&limitReads, __ATOMIC_RELAXED);
    if (readsFile != NULL && reads != limitReadsWritten) {
        limitReadsWritten = reads;
        writeCount(readsFile, reads);
    }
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
        writeCount(countFile, (unsigned long)mostAcceptedInARound);
    }
    return accepted;
}
