/* Preloaded into a test's child process: the process kills itself (SIGKILL) just before its KILL_WRITE-th write to a
 * file under the directory KILL_DIR, counted from the moment KILL_DIR is set (the child may set it late, through
 * os.environ). So a kill lands between any two writes DuckDB makes to a database file or its log. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int seen;

static void count_and_kill(int fd) {
    const char *dir = getenv("KILL_DIR"), *nth = getenv("KILL_WRITE");
    char link[64], where[4096];
    if (!dir || !nth || !*dir) return;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, where, sizeof where - 1);
    if (n < 0) return;
    where[n] = 0;
    size_t len = strlen(dir);
    if (strncmp(where, dir, len) == 0 && where[len] == '/' && ++seen == atoi(nth)) kill(getpid(), SIGKILL);
}

#define FORWARD(name, ret, params, args) \
    ret name params { \
        static ret(*real) params; \
        if (!real) real = (ret(*) params)dlsym(RTLD_NEXT, #name); \
        count_and_kill(fd); \
        return real args; \
    }

FORWARD(write, ssize_t, (int fd, const void *buf, size_t count), (fd, buf, count))
FORWARD(pwrite, ssize_t, (int fd, const void *buf, size_t count, off_t offset), (fd, buf, count, offset))
FORWARD(pwrite64, ssize_t, (int fd, const void *buf, size_t count, off_t offset), (fd, buf, count, offset))
FORWARD(writev, ssize_t, (int fd, const struct iovec *iov, int iovcnt), (fd, iov, iovcnt))
FORWARD(pwritev, ssize_t, (int fd, const struct iovec *iov, int iovcnt, off_t offset), (fd, iov, iovcnt, offset))
