// The MCAP project's own reader for the tests (mcap_check.cjs through node,
// with the npm packages scripts/install-deps.sh installs): validates an
// MCAP file and prints its messages, one line each. Needs the definitions
// CORVIDA_TEST_NODE, CORVIDA_TEST_NODE_MODULES and CORVIDA_MCAP_CHECK
// (tests/record/CMakeLists.txt: corvida_mcap_reader_for).
#ifndef CORVIDA_TESTS_MCAP_READER_H
#define CORVIDA_TESTS_MCAP_READER_H

#include <string>
#include <sys/stat.h>
#include <vector>

#include "run_process.h"

// Whether node and the packages are there (tests skip without them).
inline bool haveMcapReader()
{
    struct stat st;
    return CORVIDA_TEST_NODE[0] != '\0' &&
           ::stat((std::string(CORVIDA_TEST_NODE_MODULES) + "/@mcap/core").c_str(), &st) == 0;
}

inline const char* mcapReaderMissing()
{
    return "node or the npm packages in " CORVIDA_TEST_NODE_MODULES
           " are missing (scripts/install-deps.sh installs them)";
}

// The reader's lines for file; exit_code 0 when the file is valid (else
// the last line says why).
inline std::vector<std::string> readMcap(const std::string& file, int& exit_code)
{
    ProcessResult r = runProcess({CORVIDA_TEST_NODE, CORVIDA_MCAP_CHECK, file}, 120,
                                 {std::string("NODE_PATH=") + CORVIDA_TEST_NODE_MODULES, "PATH=/usr/bin:/bin"});
    exit_code = r.exit_status;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    if (exit_code != 0 && lines.empty())
        lines.push_back(r.err);
    return lines;
}

// Lines of one kind ("image", "loss", "set", ...), in the reader's order.
inline std::vector<std::string> linesOf(const std::vector<std::string>& lines, const std::string& what)
{
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.compare(0, what.size() + 1, what + " ") == 0)
            out.push_back(l);
    return out;
}

#endif // CORVIDA_TESTS_MCAP_READER_H
