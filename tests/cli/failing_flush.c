/* Preloaded into pluvex by the tests: makes the flush named by
 * PLUVEX_TEST_FAILING_FLUSH ("fsync" or "fdatasync") fail with EIO, as a disk
 * that loses the data would, so that the paths reporting it can be reached. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static int Fails(const char* name) {
    const char* failing = getenv("PLUVEX_TEST_FAILING_FLUSH");
    return failing != NULL && strcmp(failing, name) == 0;
}

int fsync(int fd) {
    if (Fails("fsync")) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd) {
    if (Fails("fdatasync")) {
        errno = EIO;
        return -1;
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}
