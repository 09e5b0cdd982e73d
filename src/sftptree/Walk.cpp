/*
 * Turns a remote or a local tree into one flat list of entries. Each walk reads a folder
 * completely, sorts its names, and recurses into a subfolder right after adding it, so a parent
 * precedes its contents. Names from both sides pass through `take`, which builds the relative path
 * and refuses names that could point elsewhere. A failure below the root goes to `walk.skipped`
 * and the walk continues; only an unreadable root makes a walk return false.
 */
#include "sftptree/Walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <tzssh/ErrorCodes.h>
#include <tzssh/TzSFTP.h>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "logging/Log.h"
#include "sftp/Listing.h"
#include "sftp/SftpState.h"

namespace tzssh::tree {

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// "/srv" and "a" give "/srv/a"; "/" and "a" give "/a", without a doubled slash.
std::string joined(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// A mode without type bits, such as 0, comes out as Special.
Entry::Kind kindOf(unsigned long mode) {
    switch (mode & LIBSSH2_SFTP_S_IFMT) {
        case LIBSSH2_SFTP_S_IFREG: return Entry::Kind::File;
        case LIBSSH2_SFTP_S_IFDIR: return Entry::Kind::Directory;
        case LIBSSH2_SFTP_S_IFLNK: return Entry::Kind::Link;
        default: return Entry::Kind::Special;
    }
}

TzSFTPFile recordOf(const Entry& entry) {
    TzSFTPFile file(entry.kind == Entry::Kind::Directory ? entry.path + "/" : entry.path);
    file.populateValuesFromSFTPAttributes(entry.attributes);
    return file;
}

ErrorInfo localError(int number, const std::string& path) {
    ErrorInfo record = core::posixError(number);
    record.userInfo["path"] = path;
    return record;
}

ErrorInfo treeError(long code, const std::string& path, std::optional<std::string> reason) {
    ErrorInfo record = core::error(code, std::nullopt, std::move(reason));
    record.userInfo["path"] = path;
    return record;
}

namespace {

using Listed = std::vector<std::pair<std::string, LIBSSH2_SFTP_ATTRIBUTES>>;

// Compares bytes as unsigned values, so "B" sorts before "a". The order holds within one folder:
// "a/x" comes before "a-b", because the contents of "a" follow it directly.
void byName(Listed& listed) {
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Takes one listed name into the walk: false when it is not walked further.
bool take(Walk& walk, const std::string& prefix, int depth, const std::string& name,
          const LIBSSH2_SFTP_ATTRIBUTES& attributes, Entry& entry) {
    // The prefix is empty directly in the root, so relative paths never gain a leading "/".
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    // A listed name such as "../x" would lead out of its folder once joined to a path, so it is
    // recorded as skipped and never becomes an entry.
    if (!isPlainName(name)) {
        TZ_LOG_WARN("Leaving out an entry whose name no file system can hold, below ",
                    detail::fromPeer(prefix.empty() ? std::string(".") : prefix));
        walk.skipped.push_back({path, treeError(TzSSHSftpErrorNameNotStorable, path)});
        return false;
    }
    entry = Entry{path, name, depth, kindOf(attributes.permissions), attributes};
    return true;
}

void visitRemote(TzSFTP& client, detail::SftpCall& call, const std::string& folder, const std::string& prefix,
                 int depth, const Listed& listed, Walk& walk) {
    for (const auto& [name, listedAttributes] : listed) {
        // Ordinary parts of a listing. `take` would refuse them too, but would record each as a
        // skipped entry.
        if (name == "." || name == "..") continue;
        Entry entry;
        if (!take(walk, prefix, depth, name, listedAttributes, entry)) continue;
        const std::string remotePath = joined(folder, name);
        if (!(entry.attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)) {
            // A server that lists no modes: ask for this one (without following a link).
            LIBSSH2_SFTP_ATTRIBUTES attributes{};
            // If this fails as well, the entry stays in the walk with the attributes and kind from
            // the listing.
            if (libssh2_sftp_stat_ex(call.sftp(), remotePath.data(), static_cast<unsigned int>(remotePath.size()),
                                     LIBSSH2_SFTP_LSTAT, &attributes) == 0) {
                entry.attributes = attributes;
                entry.kind = kindOf(attributes.permissions);
            }
        }
        if (entry.kind != Entry::Kind::Directory) {
            walk.entries.push_back(std::move(entry));
            continue;
        }
        // A folder at depth 255 is still entered, as 256 is not above the limit; one at depth 256
        // is skipped and does not become an entry.
        if (depth + 1 > kDeepest) {
            walk.skipped.push_back({entry.path, treeError(TzSSHSftpTreeErrorTooDeep, entry.path)});
            continue;
        }
        // Copied first, because the move on the next line empties `entry`.
        const std::string path = entry.path;
        walk.entries.push_back(std::move(entry));
        Listed inner;
        {
            // A folder that cannot be listed is left out; its failure is the nested call's.
            detail::SftpCall folderCall(client);
            if (!detail::readDirectory(client, folderCall, remotePath, [&](std::string_view n, const auto& a) {
                    inner.emplace_back(std::string(n), a);
                })) {
                inner.clear();
                // The nested call's failure is read through the outer `call`. The folder itself
                // remains an entry, even though its contents are unknown.
                auto failure = call.nested();
                walk.skipped.push_back({path, failure.value_or(treeError(TzSSHSftpErrorBadReply, path))});
                continue;
            }
        }
        byName(inner);
        // By now `folderCall` is gone, so nested calls do not pile up with the depth.
        visitRemote(client, call, remotePath, path, depth + 1, inner, walk);
    }
}

// Puts a local stat into the form a remote listing has, so both walks fill the same Entry.
LIBSSH2_SFTP_ATTRIBUTES attributesOf(const struct stat& st) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags =
        LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_UIDGID | LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_ACMODTIME;
    // For a link this is the length of its target, which the upload uses to size its buffer.
    attributes.filesize = static_cast<libssh2_uint64_t>(st.st_size);
    attributes.uid = st.st_uid;
    attributes.gid = st.st_gid;
    attributes.permissions = st.st_mode;
    attributes.atime = static_cast<unsigned long>(std::max<time_t>(0, st.st_atim.tv_sec));
    attributes.mtime = static_cast<unsigned long>(std::max<time_t>(0, st.st_mtim.tv_sec));
    return attributes;
}

// The names in the folder open as `folderFd`; false with errno set when it cannot be read.
bool namesIn(int folderFd, std::vector<std::string>& names) {
    // fdopendir takes the descriptor it is given: hand it a second one on the same folder.
    core::FileDescriptor fd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    DIR* folder = ::fdopendir(fd.get());
    if (!folder) return false;
    // The DIR owns the descriptor now and closedir closes it; without the release it would be
    // closed twice.
    fd.release();
    bool complete = true;
    for (;;) {
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // has to be 0 before each call.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) {
            complete = errno == 0;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // closedir may change errno, which the caller reads after a false return.
    const int saved = errno;
    ::closedir(folder);
    errno = saved;
    return complete;
}

// False with `error` (errno) when the folder itself cannot be read.
bool visitLocal(int folderFd, const std::string& prefix, int depth, Walk& walk, int& error) {
    std::vector<std::string> names;
    if (!namesIn(folderFd, names)) {
        error = errno;
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        struct stat st{};
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        // Describes a link itself, not its target. A name that vanished after the listing is
        // recorded as skipped.
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.skipped.push_back({path, localError(errno, path)});
            continue;
        }
        Entry entry;
        if (!take(walk, prefix, depth, name, attributesOf(st), entry)) continue;
        if (entry.kind != Entry::Kind::Directory) {
            walk.entries.push_back(std::move(entry));
            continue;
        }
        if (depth + 1 > kDeepest) {
            walk.skipped.push_back({path, treeError(TzSSHSftpTreeErrorTooDeep, path)});
            continue;
        }
        // A folder replaced by a link since the fstatat fails to open here instead of leading out
        // of the tree.
        core::FileDescriptor inner(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        int innerError = inner.valid() ? 0 : errno;
        walk.entries.push_back(std::move(entry));
        // `innerError` holds the errno of the failed open or, when the open worked, the one set by
        // the inner visit. Either way the siblings are still walked.
        if (inner.valid() && visitLocal(inner.get(), path, depth + 1, walk, innerError)) continue;
        walk.skipped.push_back({path, localError(innerError, path)});
    }
    return true;
}

}  // namespace

bool walkRemote(TzSFTP& client, detail::SftpCall& call, const std::string& root, Walk& walk) {
    Listed listed;
    if (!detail::readDirectory(client, call, root, [&](std::string_view name, const auto& attributes) {
            // The names are copied, since they must outlast the callback.
            listed.emplace_back(std::string(name), attributes);
        })) {
        call.propagate();
        return false;
    }
    byName(listed);
    visitRemote(client, call, root, "", 0, listed, walk);
    return true;
}

bool walkLocal(int rootFd, Walk& walk, ErrorInfo& failure) {
    int error = 0;
    if (visitLocal(rootFd, "", 0, walk, error)) return true;
    // Carries no path, as only a descriptor is known here; the upload adds its local root.
    failure = core::posixError(error);
    return false;
}

}  // namespace tzssh::tree
