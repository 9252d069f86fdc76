// A file with the given contents in a folder of its own under the test
// temporary folder (test cases run side by side, also from other build
// trees), removed with its folder when it goes out of scope.
#pragma once

#include <string>

struct TempFile {
    std::string folder;
    std::string path;
    explicit TempFile(const std::string& contents, const std::string& name = "file.cfg");
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
};
