/*
 * Runs a program as a child process and polls until it ends, is interrupted or runs out of time.
 * Its output goes to temporary files, not pipes, so a child that prints a lot cannot block while
 * nobody reads. The second half keeps one scratch folder per process, made on first use and
 * deleted by an exit handler.
 */
#include "run_process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string readAll(int fd)
{
    std::string text;
    // The child wrote through the same open file, so the shared position stands at the end of its
    // output and has to be rewound.
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, int timeout_seconds,
                         const std::vector<std::string>& environment, int interrupt_after_ms)
{
    ProcessResult result;
    char out_name[] = "/tmp/corvida-test-out-XXXXXX";
    char err_name[] = "/tmp/corvida-test-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) {
        result.err = "cannot create temporary files";
        return result;
    }
    // Without a name the files vanish as soon as the last descriptor closes, even if the test
    // crashes.
    unlink(out_name);
    unlink(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        int in_fd = open("/dev/null", O_RDONLY);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (environment.empty()) {
            // execv does not search PATH, so argv[0] must be a real path and argv must not be
            // empty.
            execv(args[0], args.data());
        } else {
            std::vector<char*> env;
            for (const std::string& e : environment) {
                env.push_back(const_cast<char*>(e.c_str()));
            }
            env.push_back(nullptr);
            execve(args[0], args.data(), env.data());
        }
        // Reached only when exec failed. Standard error is already redirected, so the message ends
        // up in result.err.
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        // _exit skips the exit handlers. With exit, the child would run removeScratch and delete
        // the folder its parent is still using.
        _exit(127);
    }
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(timeout_seconds);
    bool interrupt_pending = interrupt_after_ms >= 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        if (interrupt_pending &&
            std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(interrupt_after_ms)) {
            kill(pid, SIGINT);
            interrupt_pending = false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The blocking wait collects the killed child and its status, which is then reported
            // as 128 + 9 = 137.
            waitpid(pid, &status, 0);
            result.err = "(killed after the time-out)\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readAll(out_fd);
    // Appends, so the time-out note stays in front of what the program wrote.
    result.err += readAll(err_fd);
    close(out_fd);
    close(err_fd);
    return result;
}

namespace {

std::string g_scratch;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

void removeScratch()
{
    if (!g_scratch.empty()) {
        // FTW_DEPTH visits the contents before their folder, since remove deletes only empty
        // folders. FTW_PHYS removes a symbolic link itself and does not follow it.
        nftw(g_scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

} // namespace

const std::string& scratchDir()
{
    if (g_scratch.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvida-test-XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable copy with a
        // terminating zero.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_scratch = name.data();
        // Registered once, right after the folder exists; later calls find g_scratch set and skip
        // this block.
        std::atexit(removeScratch);
    }
    static std::string with_slash;
    with_slash = g_scratch + "/";
    return with_slash;
}
