/*
 * Looks up home directories and user names, and expands, creates and splits paths. A bare tilde
 * and the data directory both rely on homeDirectory, which prefers $HOME to the password entry,
 * while a named user is always looked up in the password database. Nothing is cached, so each call
 * sees the current environment.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tzssh::platform {

namespace {

// A field of the password entry of `name`, or of this process's user when `name` is null.
std::optional<std::string> passwordField(const char* name, char* passwd::*field) {
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    int rc = name ? getpwnam_r(name, &pw, buffer.data(), buffer.size(), &result)
                  : getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result);
    if (rc != 0 || result == nullptr || result->*field == nullptr) return std::nullopt;
    // The entry's strings point into the local buffer, so the field is copied out before that goes
    // away.
    return std::string(result->*field);
}

std::optional<std::string> homeOfUser(const char* name) { return passwordField(name, &passwd::pw_dir); }

}  // namespace

std::optional<std::string> currentUserName() { return passwordField(nullptr, &passwd::pw_name); }

std::optional<std::string> homeDirectory() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    return homeOfUser(nullptr);
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    std::size_t slash = path.find('/');
    // For "~bob/x" the slash is at 4, so three characters from 1 give "bob"; "~/x" gives an empty
    // name, meaning the current user.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (user.find('\0') != std::string::npos) return path;  // no user name holds a NUL
    std::optional<std::string> home = user.empty() ? homeDirectory() : homeOfUser(user.c_str());
    if (!home) return path;
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    // "~/" on a home of "/" must not become "//".
    if (!rest.empty() && !home->empty() && home->back() == '/') home->pop_back();
    return *home + rest;
}

std::string userDataDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    return homeDirectory().value_or("") + "/.local/share";
}

bool createDirectories(const std::string& path) {
    if (path.empty()) return false;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::size_t slash = path.find_last_of('/');
    // Parents come first. Their result can be ignored because the mkdir below fails if one is
    // still absent.
    if (slash != std::string::npos && slash > 0) createDirectories(path.substr(0, slash));
    // EEXIST also arises when another process was quicker, or for "a/b/" once the recursion has
    // made "a/b"; the stat confirms it is a directory.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}

std::string lastPathComponent(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    std::size_t start = path.find_last_of('/', end);
    // For "/usr/lib//" end is 7 and start 4, so three characters from 5 give "lib".
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace tzssh::platform
