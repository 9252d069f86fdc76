// umockdev's preload library keeps its table of emulated device files (and
// of wrapped netlink sockets) in plain arrays that open, socket and close
// change without a lock. Two threads opening boards at once (a group's
// bring-ups run in parallel) can take the same free entry, and one device
// file is then never marked as emulated: its ioctls reach the real file and
// fail with ENOTTY, which the host reads as a board that refused a request.
// These wrappers take the calls first and hand them on one at a time: a
// program that serves boards in its own process exports them (so they come
// before the preload library's), and the programs the launcher and the tests
// start preload them as a library of their own, named before umockdev's.
// Every variant is defined under its own name: the 64-bit file-offset
// headers would rename open to open64.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>

namespace {

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

// A fork taken while another thread is inside one of these calls must not
// leave the child with the lock held: the lock is taken around the fork, and
// the child starts with a fresh one (it cannot unlock its parent's thread's).
void prepareFork() { pthread_mutex_lock(&table_lock); }
void parentAfterFork() { pthread_mutex_unlock(&table_lock); }
void childAfterFork() { table_lock = PTHREAD_MUTEX_INITIALIZER; }

struct Hold {
    Hold()
    {
        static const int registered = pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
        (void)registered;
        pthread_mutex_lock(&table_lock);
    }
    ~Hold() { pthread_mutex_unlock(&table_lock); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

} // namespace

#define CORVIDA_GUARD_OPEN(name)                                                                                       \
    extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags, ...)                       \
    {                                                                                                                  \
        mode_t mode = 0;                                                                                               \
        if (takesMode(flags)) {                                                                                        \
            va_list args;                                                                                              \
            va_start(args, flags);                                                                                     \
            mode = mode_t(va_arg(args, int));                                                                          \
            va_end(args);                                                                                              \
        }                                                                                                              \
        using Open = int (*)(const char*, int, ...);                                                                   \
        static const Open real = next<Open>(#name);                                                                    \
        const Hold hold;                                                                                               \
        return real(path, flags, mode);                                                                                \
    }

#define CORVIDA_GUARD_OPENAT(name)                                                                                     \
    extern "C" __attribute__((visibility("default"))) int name(int dir, const char* path, int flags, ...)              \
    {                                                                                                                  \
        mode_t mode = 0;                                                                                               \
        if (takesMode(flags)) {                                                                                        \
            va_list args;                                                                                              \
            va_start(args, flags);                                                                                     \
            mode = mode_t(va_arg(args, int));                                                                          \
            va_end(args);                                                                                              \
        }                                                                                                              \
        using OpenAt = int (*)(int, const char*, int, ...);                                                            \
        static const OpenAt real = next<OpenAt>(#name);                                                                \
        const Hold hold;                                                                                               \
        return real(dir, path, flags, mode);                                                                           \
    }

CORVIDA_GUARD_OPEN(open)
CORVIDA_GUARD_OPEN(open64)
CORVIDA_GUARD_OPENAT(openat)
CORVIDA_GUARD_OPENAT(openat64)

// The fortified entries: no mode argument.
#define CORVIDA_GUARD_OPEN_2(name)                                                                                     \
    extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags)                            \
    {                                                                                                                  \
        using Open2 = int (*)(const char*, int);                                                                       \
        static const Open2 real = next<Open2>(#name);                                                                  \
        const Hold hold;                                                                                               \
        return real(path, flags);                                                                                      \
    }
CORVIDA_GUARD_OPEN_2(__open_2)
CORVIDA_GUARD_OPEN_2(__open64_2)

extern "C" __attribute__((visibility("default"))) int close(int fd)
{
    using Close = int (*)(int);
    static const Close real = next<Close>("close");
    const Hold hold;
    return real(fd);
}

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol)
{
    using Socket = int (*)(int, int, int);
    static const Socket real = next<Socket>("socket");
    const Hold hold;
    return real(domain, type, protocol);
}

#ifndef CORVIDA_FD_GUARD_MODULE
namespace corvida::sim {
// Referenced by the testbed, so that a program linking it links these too.
void keepFdTableGuard() {}
} // namespace corvida::sim
#endif
