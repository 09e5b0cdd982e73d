#pragma once

#include <optional>
#include <string>

namespace tzssh::platform {

/// The current user's home directory ($HOME, else the password database).
std::optional<std::string> homeDirectory();
/// The name of the user this process runs as, from the password database.
std::optional<std::string> currentUserName();
/// A leading "~" becomes the current user's home, "~name" that user's home; other paths, and
/// paths whose user is unknown, stay as they are. The rest of the path (a trailing "/"
/// included) is kept.
std::string expandTilde(const std::string& path);
/// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string userDataDirectory();
/// mkdir -p with mode 0700 for new folders; true when the directory exists afterwards.
bool createDirectories(const std::string& path);
/// The last "/"-separated component (after trailing slashes are ignored; "/" stays "/").
std::string lastPathComponent(const std::string& path);

}  // namespace tzssh::platform
