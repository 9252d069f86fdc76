// The configuration search path: a board's configuration file found by its
// serial number or its product id, in the folders of CORVIDA_CONFIG_PATH,
// the user's, the system's and the installed samples.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "corvida/bringup.h"

#ifndef CORVIDA_SAMPLE_CONFIGS_FROM_LIBRARY
#define CORVIDA_SAMPLE_CONFIGS_FROM_LIBRARY ""
#endif
#ifndef CORVIDA_SAMPLE_CONFIGS_DIR
#define CORVIDA_SAMPLE_CONFIGS_DIR "/usr/share/corvida/configs"
#endif

namespace {

// Joins texts with append only: the string operator+ templates would be
// exported from the library.
std::string cat(std::initializer_list<const char*> parts)
{
    std::string out;
    for (const char* part : parts)
        out.append(part);
    return out;
}

struct Folder {
    std::string path;
    const char* origin;
    const char* label; // for reasons: "CORVIDA_CONFIG_PATH entry", "user folder", ...
};

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The installed samples beside the library's own install (a relocated
// prefix), else where the build was configured to install them.
std::string sampleFolder()
{
    const std::string relative = CORVIDA_SAMPLE_CONFIGS_FROM_LIBRARY;
    Dl_info info{};
    if (!relative.empty() && dladdr(reinterpret_cast<void*>(&Corvida_findConfigFile), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string library = info.dli_fname;
        const size_t slash = library.rfind('/');
        if (slash != std::string::npos) {
            const std::string candidate = cat({library.substr(0, slash + 1).c_str(), relative.c_str()});
            if (isDirectory(candidate))
                return candidate;
        }
    }
    return CORVIDA_SAMPLE_CONFIGS_DIR;
}

std::vector<Folder> searchFolders()
{
    std::vector<Folder> folders;
    if (const char* list = std::getenv("CORVIDA_CONFIG_PATH")) {
        const std::string text = list;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find(':', start);
            if (end == std::string::npos)
                end = text.size();
            // Empty entries would mean the working folder: they are skipped.
            if (end > start)
                folders.push_back(
                    {text.substr(start, end - start), "CORVIDA_CONFIG_PATH", "CORVIDA_CONFIG_PATH entry"});
            start = end + 1;
        }
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/')
        folders.push_back({cat({xdg, "/corvida"}), "user", "user folder"});
    else if (home != nullptr && home[0] == '/')
        folders.push_back({cat({home, "/.config/corvida"}), "user", "user folder"});
    folders.push_back({"/etc/corvida", "system", "system folder"});
    folders.push_back({sampleFolder(), "samples", "sample configurations"});
    return folders;
}

bool isReadableFile(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), R_OK) == 0;
}

// The serial number as a file name: its text when that is a plain name,
// else its hex digits, so that a board can never name a path of its own.
std::string serialName(const CorvidaBoardIdentity& board)
{
    std::string text(board.serial, strnlen(board.serial, sizeof board.serial));
    bool plain = !text.empty() && text[0] != '.';
    for (char c : text)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-');
    if (plain)
        return text;
    bool read = false;
    for (uint8_t byte : board.serial_number)
        read = read || byte != 0;
    if (!read)
        return std::string();
    char hex[CORVIDA_SERIAL_TEXT_SIZE];
    for (size_t i = 0; i < CORVIDA_SERIAL_NUMBER_SIZE; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", board.serial_number[i]);
    return hex;
}

void copyText(char* out, size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

} // namespace

extern "C" {

int Corvida_findConfigFile(const CorvidaBoardIdentity* board, CorvidaConfigMatch* match)
{
    if (board == nullptr || match == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::memset(match, 0, sizeof *match);
    struct Name {
        std::string file;
        int rule;
        std::string what;
    };
    std::vector<Name> names;
    const std::string serial = serialName(*board);
    if (!serial.empty())
        names.push_back(
            {cat({serial.c_str(), ".cfg"}), CORVIDA_CONFIG_BY_SERIAL, cat({"serial number ", serial.c_str()})});
    char ids[2][16];
    std::snprintf(ids[0], sizeof ids[0], "%04x-%04x", board->vendor_id, board->product_id);
    std::snprintf(ids[1], sizeof ids[1], "%04X-%04X", board->vendor_id, board->product_id);
    names.push_back({cat({ids[0], ".cfg"}), CORVIDA_CONFIG_BY_PRODUCT, cat({"product id ", ids[0]})});
    if (std::strcmp(ids[0], ids[1]) != 0)
        names.push_back({cat({ids[1], ".cfg"}), CORVIDA_CONFIG_BY_PRODUCT, cat({"product id ", ids[1]})});

    const std::vector<Folder> folders = searchFolders();
    for (const Name& name : names) {
        for (const Folder& folder : folders) {
            const std::string path = cat({folder.path.c_str(), "/", name.file.c_str()});
            if (!isReadableFile(path))
                continue;
            if (path.size() >= sizeof match->path)
                continue; // a path that cannot be reported whole is not used
            copyText(match->path, sizeof match->path, path);
            match->rule = name.rule;
            copyText(match->origin, sizeof match->origin, folder.origin);
            copyText(match->reason, sizeof match->reason,
                     cat({name.what.c_str(), " matches ", path.c_str(), " (", folder.label, ")"}));
            return USB_CAMERA_OK;
        }
    }
    std::string looked = "no configuration file: looked for ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            looked += ", ";
        looked += names[i].file;
    }
    looked += " in ";
    for (size_t i = 0; i < folders.size(); ++i) {
        if (i > 0)
            looked += ", ";
        looked += folders[i].path;
    }
    copyText(match->reason, sizeof match->reason, looked);
    return CORVIDA_CONFIG_NOT_FOUND;
}

int Corvida_configSearchPath(char* folders, size_t size)
{
    if (folders == nullptr && size > 0)
        return -1;
    std::string joined;
    for (const Folder& folder : searchFolders()) {
        if (!joined.empty())
            joined += ':';
        joined += folder.path;
    }
    if (size > 0)
        copyText(folders, size, joined);
    return static_cast<int>(joined.size());
}

} // extern "C"
