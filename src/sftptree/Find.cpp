// findItemsAtPath and findLocalItemsAtPath: tree walks filtered by a glob.
#include <tzssh/TzSFTP.h>

#include <fcntl.h>
#include <fnmatch.h>

#include <cerrno>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "sftp/SftpState.h"
#include "sftptree/Walk.h"

namespace tzssh {

namespace {

// fnmatch on the name, or on the whole relative path when the pattern names folders too.
bool matches(const std::string& pattern, const tree::Entry& entry) {
    if (pattern.find('/') != std::string::npos) return ::fnmatch(pattern.c_str(), entry.path.c_str(), FNM_PATHNAME) == 0;
    return ::fnmatch(pattern.c_str(), entry.name.c_str(), 0) == 0;
}

std::vector<TzSFTPFile> matching(const tree::Walk& walk, const std::string& pattern) {
    std::vector<TzSFTPFile> found;
    for (const auto& entry : walk.entries)
        if (matches(pattern, entry)) found.push_back(tree::recordOf(entry));
    return found;
}

// A pattern fnmatch can take: one C string.
bool usablePattern(const std::string& pattern) { return !pattern.empty() && pattern.find('\0') == std::string::npos; }

}  // namespace

std::optional<std::vector<TzSFTPFile>> TzSFTP::findItemsAtPath(const std::string& path, const std::string& pattern,
                                                               ErrorInfo* error) {
    detail::SftpCall call(*this, detail::SftpCall::Mode::Operation, error);
    if (!call.ready()) return std::nullopt;
    if (!usablePattern(pattern)) {
        call.failWith(TzSSHSftpErrorInvalidArgument, path, "empty pattern");
        return std::nullopt;
    }
    tree::Walk walk;
    if (!tree::walkRemote(*this, call, path, walk)) return std::nullopt;
    return matching(walk, pattern);
}

std::optional<std::vector<TzSFTPFile>> TzSFTP::findLocalItemsAtPath(const std::string& path,
                                                                    const std::string& pattern, ErrorInfo* error) {
    if (!usablePattern(pattern)) {
        core::fail(error, core::error(TzSSHSftpErrorInvalidArgument, std::nullopt, "empty pattern"));
        return std::nullopt;
    }
    core::FileDescriptor root(path.find('\0') == std::string::npos
                                  ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                  : (errno = EINVAL, -1));
    ErrorInfo failure;
    tree::Walk walk;
    if (!root.valid()) {
        failure = core::posixError(errno);
    } else if (tree::walkLocal(root.get(), walk, failure)) {
        return matching(walk, pattern);
    }
    failure.userInfo["path"] = path;
    core::fail(error, std::move(failure));
    return std::nullopt;
}

}  // namespace tzssh
