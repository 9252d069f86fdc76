// The configuration search path: a board's configuration file found by its
// serial number or its product id, in the folders of CORVIDA_CONFIG_PATH,
// the user's, the system's and the installed samples. Plain character
// buffers throughout: the string templates of the C++ library would be
// exported from this library in unoptimised builds.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "corvida/bringup.h"

#ifndef CORVIDA_SAMPLE_CONFIGS_FROM_LIBRARY
#define CORVIDA_SAMPLE_CONFIGS_FROM_LIBRARY ""
#endif
#ifndef CORVIDA_SAMPLE_CONFIGS_DIR
#define CORVIDA_SAMPLE_CONFIGS_DIR "/usr/share/corvida/configs"
#endif

namespace {

// Folders searched at most: the CORVIDA_CONFIG_PATH entries beyond this
// many are not used.
constexpr int kMaxFolders = 32;

struct Folder {
    char path[CORVIDA_CONFIG_PATH_SIZE];
    const char* origin;
    const char* label; // for reasons: "CORVIDA_CONFIG_PATH entry", "user folder", ...
};

struct Folders {
    Folder entries[kMaxFolders];
    int count = 0;

    // Adds a folder whose path fits; false when there is no room.
    void add(const char* origin, const char* label, const char* format, ...) __attribute__((format(printf, 4, 5)))
    {
        if (count >= kMaxFolders)
            return;
        Folder& folder = entries[count];
        va_list args;
        va_start(args, format);
        const int length = std::vsnprintf(folder.path, sizeof folder.path, format, args);
        va_end(args);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof folder.path)
            return; // a folder that cannot be named whole is not used
        folder.origin = origin;
        folder.label = label;
        ++count;
    }
};

bool isDirectory(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool isReadableFile(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, R_OK) == 0;
}

// The folder of a library file, resolved ("" when it cannot be).
void libraryFolder(const char* file, char* folder, size_t size)
{
    folder[0] = '\0';
    char* resolved = realpath(file, nullptr);
    if (resolved == nullptr)
        return;
    if (char* slash = std::strrchr(resolved, '/')) {
        *slash = '\0';
        std::snprintf(folder, size, "%s", resolved);
    }
    std::free(resolved);
}

// The samples of the source tree for the library of a build tree, the
// installed samples beside the library's own install (a relocated prefix),
// else where the build was configured to install them.
void addSampleFolder(Folders& folders)
{
    const char* relative = CORVIDA_SAMPLE_CONFIGS_FROM_LIBRARY;
    Dl_info info{};
    const bool located = dladdr(reinterpret_cast<void*>(&Corvida_findConfigFile), &info) != 0 &&
                         info.dli_fname != nullptr && info.dli_fname[0] != '\0';
#ifdef CORVIDA_BUILD_TREE_LIBRARIES
    if (located) {
        char folder[CORVIDA_CONFIG_PATH_SIZE];
        char build[CORVIDA_CONFIG_PATH_SIZE];
        libraryFolder(info.dli_fname, folder, sizeof folder);
        char* resolved = realpath(CORVIDA_BUILD_TREE_LIBRARIES, nullptr);
        std::snprintf(build, sizeof build, "%s", resolved != nullptr ? resolved : "");
        std::free(resolved);
        if (folder[0] != '\0' && std::strcmp(folder, build) == 0 && isDirectory(CORVIDA_BUILD_TREE_SAMPLES)) {
            folders.add("samples", "sample configurations", "%s", CORVIDA_BUILD_TREE_SAMPLES);
            return;
        }
    }
#endif
    if (relative[0] != '\0' && located) {
        const char* slash = std::strrchr(info.dli_fname, '/');
        char candidate[CORVIDA_CONFIG_PATH_SIZE];
        const int length = slash != nullptr
                               ? std::snprintf(candidate, sizeof candidate, "%.*s/%s",
                                               static_cast<int>(slash - info.dli_fname), info.dli_fname, relative)
                               : -1;
        if (length > 0 && static_cast<size_t>(length) < sizeof candidate && isDirectory(candidate)) {
            // Named without the "lib/../" of the way there.
            char* resolved = realpath(candidate, nullptr);
            folders.add("samples", "sample configurations", "%s", resolved != nullptr ? resolved : candidate);
            std::free(resolved);
            return;
        }
    }
    folders.add("samples", "sample configurations", "%s", CORVIDA_SAMPLE_CONFIGS_DIR);
}

void searchFolders(Folders& folders)
{
    if (const char* list = std::getenv("CORVIDA_CONFIG_PATH")) {
        for (const char* start = list; *start != '\0';) {
            const char* end = std::strchr(start, ':');
            const size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
            // Empty entries would mean the working folder: they are skipped.
            if (length > 0)
                folders.add("CORVIDA_CONFIG_PATH", "CORVIDA_CONFIG_PATH entry", "%.*s", static_cast<int>(length),
                            start);
            start += length + (end != nullptr ? 1 : 0);
        }
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/')
        folders.add("user", "user folder", "%s/corvida", xdg);
    else if (home != nullptr && home[0] == '/')
        folders.add("user", "user folder", "%s/.config/corvida", home);
    folders.add("system", "system folder", "%s", "/etc/corvida");
    addSampleFolder(folders);
}

// The serial number as a file name: its text when that is a plain name,
// else its hex digits, so that a board can never name a path of its own.
// Empty when the serial number was not read.
void serialName(const CorvidaBoardIdentity& board, char* name, size_t size)
{
    const size_t length = strnlen(board.serial, sizeof board.serial);
    bool plain = length > 0 && board.serial[0] != '.';
    for (size_t i = 0; i < length; ++i) {
        const char c = board.serial[i];
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-');
    }
    name[0] = '\0';
    if (plain) {
        std::snprintf(name, size, "%.*s", static_cast<int>(length), board.serial);
        return;
    }
    bool read = false;
    for (uint8_t byte : board.serial_number)
        read = read || byte != 0;
    for (size_t i = 0; read && i < CORVIDA_SERIAL_NUMBER_SIZE && 2 * i + 2 < size; ++i)
        std::snprintf(name + 2 * i, 3, "%02x", board.serial_number[i]);
}

// Appends to a reason, cutting what does not fit.
void appendText(char* out, size_t size, const char* text)
{
    const size_t used = std::strlen(out);
    if (used + 1 < size)
        std::snprintf(out + used, size - used, "%s", text);
}

} // namespace

extern "C" {

int Corvida_findConfigFile(const CorvidaBoardIdentity* board, CorvidaConfigMatch* match)
{
    if (board == nullptr || match == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::memset(match, 0, sizeof *match);
    struct Name {
        char file[CORVIDA_SERIAL_TEXT_SIZE + 8];
        char what[CORVIDA_SERIAL_TEXT_SIZE + 24];
        int rule;
    };
    Name names[3];
    int count = 0;
    char serial[CORVIDA_SERIAL_TEXT_SIZE];
    serialName(*board, serial, sizeof serial);
    if (serial[0] != '\0') {
        std::snprintf(names[count].file, sizeof names[count].file, "%s.cfg", serial);
        std::snprintf(names[count].what, sizeof names[count].what, "serial number %s", serial);
        names[count++].rule = CORVIDA_CONFIG_BY_SERIAL;
    }
    char ids[2][16];
    std::snprintf(ids[0], sizeof ids[0], "%04x-%04x", board->vendor_id, board->product_id);
    std::snprintf(ids[1], sizeof ids[1], "%04X-%04X", board->vendor_id, board->product_id);
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && std::strcmp(ids[0], ids[1]) == 0)
            break;
        std::snprintf(names[count].file, sizeof names[count].file, "%s.cfg", ids[i]);
        std::snprintf(names[count].what, sizeof names[count].what, "product id %s", ids[i]);
        names[count++].rule = CORVIDA_CONFIG_BY_PRODUCT;
    }

    auto* folders = new (std::nothrow) Folders();
    if (folders == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    searchFolders(*folders);
    for (int n = 0; n < count; ++n) {
        for (int f = 0; f < folders->count; ++f) {
            const Folder& folder = folders->entries[f];
            const int length = std::snprintf(match->path, sizeof match->path, "%s/%s", folder.path, names[n].file);
            // A path that cannot be reported whole is not used.
            if (length <= 0 || static_cast<size_t>(length) >= sizeof match->path || !isReadableFile(match->path))
                continue;
            match->rule = names[n].rule;
            std::snprintf(match->origin, sizeof match->origin, "%s", folder.origin);
            std::snprintf(match->reason, sizeof match->reason, "%s matches %.1900s (%s)", names[n].what, match->path,
                          folder.label);
            delete folders;
            return USB_CAMERA_OK;
        }
    }
    match->path[0] = '\0';
    appendText(match->reason, sizeof match->reason, "no configuration file: looked for ");
    for (int n = 0; n < count; ++n) {
        if (n > 0)
            appendText(match->reason, sizeof match->reason, ", ");
        appendText(match->reason, sizeof match->reason, names[n].file);
    }
    appendText(match->reason, sizeof match->reason, " in ");
    for (int f = 0; f < folders->count; ++f) {
        if (f > 0)
            appendText(match->reason, sizeof match->reason, ", ");
        appendText(match->reason, sizeof match->reason, folders->entries[f].path);
    }
    delete folders;
    return CORVIDA_CONFIG_NOT_FOUND;
}

int Corvida_configSearchPath(char* folders, size_t size)
{
    if (folders == nullptr && size > 0)
        return -1;
    auto* found = new (std::nothrow) Folders();
    if (found == nullptr)
        return -1;
    searchFolders(*found);
    size_t total = 0;
    if (size > 0)
        folders[0] = '\0';
    for (int f = 0; f < found->count; ++f) {
        const char* path = found->entries[f].path;
        total += (f > 0 ? 1 : 0) + std::strlen(path);
        if (size > 0) {
            if (f > 0)
                appendText(folders, size, ":");
            appendText(folders, size, path);
        }
    }
    delete found;
    return static_cast<int>(total);
}

} // extern "C"
