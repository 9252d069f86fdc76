/* Lets armhf test programs that run under qemu-arm start other armhf
 * programs. The emulator hands a program's exec calls straight to the host
 * kernel, which cannot run armhf programs (our machines have no binfmt
 * handler), so tests that start the tool, re-execute themselves, use
 * threadsafe death tests or go through a shell would fail.
 *
 * The library is built twice, for armhf and for the host, and preloaded by
 * its bare name with both directories on LD_LIBRARY_PATH, so every program
 * of a test, emulated or host (a shell started by popen, say), loads the
 * copy it can use. Each copy turns an exec or posix_spawn of an armhf
 * program into one of the emulator (CORVIDA_QEMU) running it, with the same
 * arguments and environment; the child's LD_PRELOAD, with this library
 * added, goes to the emulated program through -E, and the emulator itself
 * runs without preloads. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

static const char kShimName[] = "libcorvida-exec-shim.so";

/* Resolves /proc/self/exe (which names the emulator on the host) and
 * returns whether the file is a 32-bit ARM ELF program. */
static int is_armhf_program(const char* path, char* resolved, size_t size)
{
    if (strcmp(path, "/proc/self/exe") == 0) {
        ssize_t n = readlink(path, resolved, size - 1);
        if (n <= 0)
            return 0;
        resolved[n] = '\0';
    } else {
        snprintf(resolved, size, "%s", path);
    }
    int fd = open(resolved, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    Elf32_Ehdr header;
    ssize_t n = read(fd, &header, sizeof header);
    close(fd);
    return n == (ssize_t)sizeof header && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_machine == EM_ARM;
}

/* Finds `file` on PATH as execvp does; returns 0 when it is not found. */
static int search_path(const char* file, char* found, size_t size)
{
    if (strchr(file, '/')) {
        snprintf(found, size, "%s", file);
        return 1;
    }
    const char* path = getenv("PATH");
    if (!path)
        path = "/bin:/usr/bin";
    while (*path) {
        size_t len = strcspn(path, ":");
        snprintf(found, size, "%.*s%s%s", (int)len, path, len ? "/" : "", file);
        if (access(found, X_OK) == 0)
            return 1;
        path += len;
        if (*path == ':')
            ++path;
    }
    return 0;
}

static size_t count(char* const* list)
{
    size_t n = 0;
    while (list && list[n])
        ++n;
    return n;
}

static const char* lookup(char* const* envp, const char* name)
{
    size_t len = strlen(name);
    for (size_t i = 0; envp && envp[i]; ++i)
        if (strncmp(envp[i], name, len) == 0 && envp[i][len] == '=')
            return envp[i] + len + 1;
    return NULL;
}

/* The command line and environment that run `program` under the emulator.
 * Everything is allocated once per exec; an exec that returns leaks it,
 * which a test program can afford. Returns 0 when out of memory. */
static int emulated(const char* program, char* const argv[], char* const envp[], char*** out_argv, char*** out_envp)
{
    const char* qemu = getenv("CORVIDA_QEMU");
    const char* preload = lookup(envp, "LD_PRELOAD");
    const char* self = kShimName;
    size_t preload_size = strlen("LD_PRELOAD=") + (preload ? strlen(preload) : 0) + strlen(self) + 2;
    char* guest_preload = malloc(preload_size);
    size_t argc = count(argv);
    size_t envc = count(envp);
    char** args = malloc((argc + 10) * sizeof *args);
    char** env = malloc((envc + 1) * sizeof *env);
    if (!guest_preload || !args || !env)
        return 0;
    if (preload && strstr(preload, self))
        snprintf(guest_preload, preload_size, "LD_PRELOAD=%s", preload);
    else
        snprintf(guest_preload, preload_size, "LD_PRELOAD=%s%s%s", preload ? preload : "",
                 preload && *preload ? ":" : "", self);

    size_t a = 0;
    args[a++] = (char*)(qemu ? qemu : "/usr/bin/qemu-arm");
    args[a++] = (char*)"-L";
    args[a++] = (char*)"/";
    args[a++] = (char*)"-E";
    args[a++] = guest_preload;
    if (argc > 0) {
        args[a++] = (char*)"-0";
        args[a++] = argv[0];
    }
    args[a++] = (char*)program;
    for (size_t i = 1; i < argc; ++i)
        args[a++] = argv[i];
    args[a] = NULL;

    size_t e = 0;
    for (size_t i = 0; i < envc; ++i)
        if (strncmp(envp[i], "LD_PRELOAD=", 11) != 0)
            env[e++] = envp[i];
    env[e] = NULL;
    *out_argv = args;
    *out_envp = env;
    return 1;
}

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);

static execve_fn real_execve(void) { return (execve_fn)dlsym(RTLD_NEXT, "execve"); }

/* Scratch space for the exec calls: a death-test child runs on a stack too
 * small for path buffers. */
static char resolved_path[PATH_MAX];
static char found_path[PATH_MAX];

int execve(const char* path, char* const argv[], char* const envp[])
{
    char** args;
    char** env;
    if (is_armhf_program(path, resolved_path, sizeof resolved_path) && emulated(resolved_path, argv, envp, &args, &env))
        return real_execve()(args[0], args, env);
    return real_execve()(path, argv, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }

int execvpe(const char* file, char* const argv[], char* const envp[])
{
    if (!*file || !search_path(file, found_path, sizeof found_path)) {
        errno = ENOENT;
        return -1;
    }
    return execve(found_path, argv, envp);
}

int execvp(const char* file, char* const argv[]) { return execvpe(file, argv, environ); }

static int spawn(const char* name, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    spawn_fn real = (spawn_fn)dlsym(RTLD_NEXT, name);
    char resolved[PATH_MAX];
    char** args;
    char** env;
    if (is_armhf_program(path, resolved, sizeof resolved) && emulated(resolved, argv, envp, &args, &env)) {
        int status = real(pid, args[0], actions, attr, args, env);
        free(args[4]);
        free(args);
        free(env);
        return status;
    }
    return real(pid, path, actions, attr, argv, envp);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                char* const argv[], char* const envp[])
{
    return spawn("posix_spawn", pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                 char* const argv[], char* const envp[])
{
    char found[PATH_MAX];
    if (search_path(file, found, sizeof found))
        return spawn("posix_spawn", pid, found, actions, attr, argv, envp);
    return spawn("posix_spawnp", pid, file, actions, attr, argv, envp);
}
