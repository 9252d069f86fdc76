// Runs a program and collects its exit status and output, for tests that
// drive the corvida tool as a user would.
#ifndef CORVIDA_TESTS_RUN_PROCESS_H
#define CORVIDA_TESTS_RUN_PROCESS_H

#include <string>
#include <vector>

struct ProcessResult {
    int exit_status = -1; // exit code, or 128 + signal number
    std::string out;
    std::string err;
};

// argv[0] is the program's path. Standard input is /dev/null. Gives up and
// kills the program after timeout_seconds. `environment` ("NAME=value"
// entries) replaces the environment when not empty. With interrupt_after_ms
// of 0 or more the program gets SIGINT that long after it started.
ProcessResult runProcess(const std::vector<std::string>& argv, int timeout_seconds = 60,
                         const std::vector<std::string>& environment = {}, int interrupt_after_ms = -1);

// A folder of this test process's own, created on first use and removed
// when the process exits, ending in '/'. Test programs run in parallel, also
// from several build trees at once, so they must not share file names.
const std::string& scratchDir();

#endif // CORVIDA_TESTS_RUN_PROCESS_H
