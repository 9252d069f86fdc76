/*
 * Writes the contents to a file in a freshly made folder and deletes both on destruction; a step
 * that fails in the constructor throws.
 */
#include "temp_file.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

TempFile::TempFile(const std::string& contents, const std::string& name)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvida-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    path = folder + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot create " + path);
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    // fclose is tested first so that it runs even after a short write.
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
}

TempFile::~TempFile()
{
    // rmdir removes only an empty folder, so the file goes first.
    unlink(path.c_str());
    rmdir(folder.c_str());
}
