/* An LD_PRELOAD shim for the Ctrl-C case of export_test.py: a write of 64 KiB or more (the
 * picture's, never Wine's own small messages) waits SLOW_WRITE_SECONDS (default 5) before it
 * starts, all of that time even when signals come, so that a Ctrl-C typed meanwhile finds the
 * export's temporary in place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (size >= 65536) {
        const char* seconds = getenv("SLOW_WRITE_SECONDS");
        struct timespec left = {seconds ? atoi(seconds) : 5, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    return real_write(fd, data, size);
}
