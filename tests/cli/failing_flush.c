/* Preloaded into pluvex by the tests: makes the flush named by
 * PLUVEX_TEST_FAILING_FLUSH ("fsync" or "fdatasync") fail with EIO, as a disk
 * that loses the data would, so that the paths reporting it can be reached.
 * PLUVEX_TEST_HANGING_FLUSH names one that never returns instead, as on a disk
 * that has stopped answering; it first creates the file PLUVEX_TEST_HANG_MARK. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Fails(const char* name) {
    const char* failing = getenv("PLUVEX_TEST_FAILING_FLUSH");
    const char* hanging = getenv("PLUVEX_TEST_HANGING_FLUSH");
    if (hanging != NULL && strcmp(hanging, name) == 0) {
        const char* mark = getenv("PLUVEX_TEST_HANG_MARK");
        if (mark != NULL) close(open(mark, O_WRONLY | O_CREAT, 0644));
        for (;;) pause();
    }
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
