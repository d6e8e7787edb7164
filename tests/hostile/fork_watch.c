/* Preloaded into pluvex by the tests: pluvex has threads at work while it
 * writes, so a fork() of it leaves the child with locks that no thread there
 * will ever release (the allocator's, a library's), and the child may hang.
 * Each fork is written, as one line, to the file PLUVEX_TEST_FORK_LOG, and
 * then made. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

pid_t fork(void) {
    const char* log = getenv("PLUVEX_TEST_FORK_LOG");
    if (log != NULL) {
        const int out = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (out >= 0) {
            char line[64];
            const int length = snprintf(line, sizeof line, "fork() in pid %d\n", (int)getpid());
            if (length > 0) syscall(SYS_write, out, line, (size_t)length);
            syscall(SYS_close, out);
        }
    }
    pid_t (*real)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    return real();
}
