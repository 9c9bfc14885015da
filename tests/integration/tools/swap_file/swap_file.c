/* Preloaded into a program under test: after the first SWAP_FILE_AFTER opens of the file SWAP_FILE_PATH,
 * every further open of it opens SWAP_FILE_WITH instead. It lets a test hand one configuration to a
 * program's start and another to the step that follows, without racing the program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

static atomic_long opens;

static const char* choose(const char* path) {
    const char* watched = getenv("SWAP_FILE_PATH");
    const char* with = getenv("SWAP_FILE_WITH");
    const char* after = getenv("SWAP_FILE_AFTER");
    if (!path || !watched || !with || strcmp(path, watched) != 0) return path;
    const long passed = atomic_fetch_add(&opens, 1);
    return passed < (after ? atol(after) : 1) ? path : with;
}

static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define FORWARD_OPEN(name)                                                     \
    int name(const char* path, int flags, ...) {                               \
        static int (*real)(const char*, int, ...);                             \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        const mode_t mode = mode_of(flags, ap);                                \
        va_end(ap);                                                            \
        return real(choose(path), flags, mode);                                \
    }

#define FORWARD_OPENAT(name)                                                   \
    int name(int dir, const char* path, int flags, ...) {                      \
        static int (*real)(int, const char*, int, ...);                        \
        if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        const mode_t mode = mode_of(flags, ap);                                \
        va_end(ap);                                                            \
        return real(dir, choose(path), flags, mode);                           \
    }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)
FORWARD_OPENAT(openat)
FORWARD_OPENAT(openat64)
