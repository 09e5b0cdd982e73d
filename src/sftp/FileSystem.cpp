// The remote file-system operations of TzSFTP: opens, existence and attribute queries,
// listings, directories, removal, rename and symbolic links.
#include <tzssh/TzSFTP.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "core/Errors.h"
#include "core/Handles.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"
#include "sftp/Listing.h"
#include "sftp/SftpState.h"

namespace tzssh {

namespace {

using detail::fitsLibssh2;

void logOpenFailure(const char* what, const std::string& path, const detail::SftpCall& call) {
    const ErrorInfo error = core::lastLibssh2Error(call.raw());
    TZ_LOG_ERROR("Could not open ", what, " at path ", detail::fromPeer(path), " (Error ", error.code, ": ", error.description, ")");
    if (error.code == LIBSSH2_ERROR_SFTP_PROTOCOL && call.sftp())
        TZ_LOG_ERROR("SFTP error ", core::sftpError(call.sftp()).code);
}

LIBSSH2_SFTP_HANDLE* openPath(detail::SftpCall& call, const char* what, const std::string& path,
                              unsigned long flags, long mode, int type) {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    if (call.sftp() && fitsLibssh2(path))
        handle = libssh2_sftp_open_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()), flags, mode,
                                      type);
    if (!handle) {
        logOpenFailure(what, path, call);
        if (call.refused() || !call.sftp()) call.ready();
        else if (!fitsLibssh2(path)) call.failWith(TzSSHSftpErrorInvalidArgument, path, "path too long");
        else call.failRequest(detail::lastResult(call.raw()), path);
    }
    return handle;
}

bool isDirectoryMode(unsigned long permissions) {
    return (permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
}

// A refusal that says nothing about whether the path exists: the server may still stat it.
bool saysNothingAboutExistence(const std::optional<ErrorInfo>& failure) {
    if (!failure || failure->domain != kSFTPErrorDomain) return false;
    return failure->code != LIBSSH2_FX_NO_SUCH_FILE && failure->code != LIBSSH2_FX_NO_SUCH_PATH;
}

// The attributes of a path: opened for reading and asked with fstat, as the queries have always
// done, and with stat when the server refuses the open for another reason than a missing path
// (paramiko's, for instance, refuses to open any directory).
std::optional<LIBSSH2_SFTP_ATTRIBUTES> attributesOfPath(TzSFTP& client, detail::SftpCall& call,
                                                        const std::string& path) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    core::SftpFileHandle handle(client.openFileAtPath(path, LIBSSH2_FXF_READ, 0));
    if (handle) {
        const int rc = libssh2_sftp_fstat_ex(handle.get(), &attributes, LIBSSH2_SFTP_STAT);
        handle.close();
        if (rc != 0) {
            call.failRequest(rc, path);
            return std::nullopt;
        }
        return attributes;
    }
    if (!saysNothingAboutExistence(call.nested())) {
        call.propagate();
        return std::nullopt;
    }
    const int rc = libssh2_sftp_stat_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()),
                                        LIBSSH2_SFTP_STAT, &attributes);
    if (rc != 0) {
        call.failRequest(rc, path);
        return std::nullopt;
    }
    return attributes;
}

// The largest SFTP packet libssh2 1.10 accepts (LIBSSH2_SFTP_PACKET_MAXLEN): no name in a
// listing can be longer, so a buffer one byte larger holds any name the server sends.
constexpr std::size_t kLargestPacket = 256 * 1024;

}  // namespace

LIBSSH2_SFTP_HANDLE* TzSFTP::openFileAtPath(const std::string& path, std::uint64_t flags, std::int64_t mode) {
    detail::SftpCall call(*this);
    if (call.refused()) {
        call.ready();
        return nullptr;
    }
    return openPath(call, "file", path, static_cast<unsigned long>(flags), static_cast<long>(mode),
                    LIBSSH2_SFTP_OPENFILE);
}

LIBSSH2_SFTP_HANDLE* TzSFTP::openDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) {
        call.ready();
        return nullptr;
    }
    return openPath(call, "directory", path, 0, 0, LIBSSH2_SFTP_OPENDIR);
}

bool TzSFTP::directoryExistsAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return call.ready();
    auto attributes = attributesOfPath(*this, call, path);
    return attributes && isDirectoryMode(attributes->permissions);
}

bool TzSFTP::fileExistsAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return call.ready();
    auto attributes = attributesOfPath(*this, call, path);
    return attributes && !isDirectoryMode(attributes->permissions);
}

std::optional<TzSFTPFile> TzSFTP::infoForFileAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) {
        call.ready();
        return std::nullopt;
    }
    auto attributes = attributesOfPath(*this, call, path);
    if (!attributes) return std::nullopt;
    TzSFTPFile file(platform::lastPathComponent(path));
    file.populateValuesFromSFTPAttributes(*attributes);
    return file;
}

namespace detail {

bool readDirectory(TzSFTP& client, SftpCall& call, const std::string& path,
                   const std::function<void(std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attributes)>& each) {
    core::SftpFileHandle directory(client.openDirectoryAtPath(path));
    LIBSSH2_SFTP_HANDLE* handle = directory.get();
    if (!handle) return false;
    // libssh2 1.10 drops a name that does not fit and counts it as read, so a retry with a
    // larger buffer would lose an entry: the buffer fits the largest packet from the start.
    auto name = std::make_unique_for_overwrite<char[]>(kLargestPacket + 1);
    int rc = 0;
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        rc = libssh2_sftp_readdir_ex(handle, name.get(), kLargestPacket + 1, nullptr, 0, &attributes);
        if (rc <= 0) break;
        each(std::string_view(name.get(), static_cast<std::size_t>(rc)), attributes);
    }
    if (rc < 0) {
        TZ_LOG_ERROR("Unable to read directory");
        if (rc == LIBSSH2_ERROR_BUFFER_TOO_SMALL) call.failWith(TzSSHSftpErrorBadReply, path, "malformed entry");
        else call.failRequest(rc, path);
        directory.close();
        return false;
    }
    if (directory.close() < 0) TZ_LOG_ERROR("Failed to close directory");
    return true;
}

}  // namespace detail

std::optional<std::vector<TzSFTPFile>> TzSFTP::contentsOfDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) {
        call.ready();
        return std::nullopt;
    }
    std::vector<TzSFTPFile> entries;
    const bool complete = detail::readDirectory(*this, call, path, [&](std::string_view bytes, const auto& attributes) {
        if (bytes == "." || bytes == "..") return;
        auto text = platform::decodeUtf8(bytes);
        if (!text) {
            // A mangled name would address another path (or none): leave the entry out.
            TZ_LOG_WARN("Skipping a directory entry of ", detail::fromPeer(path), " whose name is not valid UTF-8");
            return;
        }
        if (isDirectoryMode(attributes.permissions)) *text += "/";
        TzSFTPFile file(std::move(*text));
        file.populateValuesFromSFTPAttributes(attributes);
        entries.push_back(std::move(file));
    });
    if (!complete) {
        // A failed open is the nested call's; a failed read was recorded on this one.
        call.propagate();
        return std::nullopt;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TzSFTPFile& a, const TzSFTPFile& b) { return a.compare(b) < 0; });
    return entries;
}

bool TzSFTP::createDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (!call.ready()) return false;
    if (!fitsLibssh2(path)) return call.failWith(TzSSHSftpErrorInvalidArgument, path, "path too long");
    const int rc = libssh2_sftp_mkdir_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()), 0755);
    return rc == 0 || call.failRequest(rc, path);
}

bool TzSFTP::removeDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (!call.ready()) return false;
    if (!fitsLibssh2(path)) return call.failWith(TzSSHSftpErrorInvalidArgument, path, "path too long");
    const int rc = libssh2_sftp_rmdir_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()));
    return rc == 0 || call.failRequest(rc, path);
}

bool TzSFTP::removeFileAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (!call.ready()) return false;
    if (!fitsLibssh2(path)) return call.failWith(TzSSHSftpErrorInvalidArgument, path, "path too long");
    const int rc = libssh2_sftp_unlink_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()));
    return rc == 0 || call.failRequest(rc, path);
}

bool TzSFTP::moveItemAtPath(const std::string& source, const std::string& destination) {
    detail::SftpCall call(*this);
    if (!call.ready()) return false;
    if (!fitsLibssh2(source) || !fitsLibssh2(destination))
        return call.failWith(TzSSHSftpErrorInvalidArgument, source, "path too long");
    constexpr long flags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
    const int rc = libssh2_sftp_rename_ex(call.sftp(), source.data(), static_cast<unsigned int>(source.size()),
                                          destination.data(), static_cast<unsigned int>(destination.size()), flags);
    return rc == 0 || call.failRequest(rc, source);
}

namespace {

enum SymlinkOrder { kOrderUnknown = 0, kTargetFirst = 1, kLinkFirst = 2 };

bool lstatPath(LIBSSH2_SFTP* sftp, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    return libssh2_sftp_stat_ex(sftp, path.data(), static_cast<unsigned int>(path.size()), LIBSSH2_SFTP_LSTAT,
                                &attributes) == 0;
}

// The link's target when `path` is a symbolic link.
std::optional<std::string> linkTarget(LIBSSH2_SFTP* sftp, const std::string& path, std::size_t expected) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (!lstatPath(sftp, path, attributes) || (attributes.permissions & LIBSSH2_SFTP_S_IFMT) != LIBSSH2_SFTP_S_IFLNK)
        return std::nullopt;
    std::vector<char> target(expected + 2);
    const int n = libssh2_sftp_symlink_ex(sftp, path.data(), static_cast<unsigned int>(path.size()), target.data(),
                                          static_cast<unsigned int>(target.size()), LIBSSH2_SFTP_READLINK);
    if (n < 0) return std::nullopt;
    return std::string(target.data(), static_cast<std::size_t>(n));
}

// Sends the request with the two paths in `order`; libssh2 puts its first path first.
void sendSymlink(LIBSSH2_SFTP* sftp, const std::string& link, const std::string& target, int order) {
    const std::string& first = order == kTargetFirst ? target : link;
    const std::string& second = order == kTargetFirst ? link : target;
    libssh2_sftp_symlink_ex(sftp, first.data(), static_cast<unsigned int>(first.size()),
                            const_cast<char*>(second.data()), static_cast<unsigned int>(second.size()),
                            LIBSSH2_SFTP_SYMLINK);
}

}  // namespace

bool TzSFTP::createSymbolicLinkAtPath(const std::string& linkPath, const std::string& destinationPath) {
    detail::SftpCall call(*this);
    if (!call.ready()) return false;
    if (!fitsLibssh2(linkPath) || !fitsLibssh2(destinationPath))
        return call.failWith(TzSSHSftpErrorInvalidArgument, linkPath, "path too long");
    // libssh2 1.10 reads the request id where the reply's status belongs, so its answer to a
    // symlink request says nothing. The server's own state does: nothing may be at the link's
    // path before (a symlink never replaces), and afterwards a link pointing where asked must be.
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (lstatPath(call.sftp(), linkPath, attributes))
        return call.fail(core::sftpError(static_cast<unsigned long>(LIBSSH2_FX_FILE_ALREADY_EXISTS)));
    int known;
    {
        std::lock_guard lock(state_->mutex);
        known = state_->symlinkOrder;
    }
    // The reversed order would make a link at the destination's path: note whether one may.
    const bool destinationFree = !lstatPath(call.sftp(), destinationPath, attributes);
    const int first = known == kOrderUnknown ? kTargetFirst : known;
    const int orders[] = {first, first == kTargetFirst ? kLinkFirst : kTargetFirst};
    for (int order : orders) {
        sendSymlink(call.sftp(), linkPath, destinationPath, order);
        if (auto target = linkTarget(call.sftp(), linkPath, destinationPath.size())) {
            if (*target != destinationPath) break;
            if (order != first || known == kOrderUnknown) {
                std::lock_guard lock(state_->mutex);
                state_->symlinkOrder = order;
            }
            if (order != first)
                TZ_LOG_INFO("Symbolic link made with the ", order == kLinkFirst ? "link path" : "target",
                            " first: this server reads the arguments in that order");
            return true;
        }
        // Taken the other way round, the request asked for a link at the destination's path
        // that points to the link's path: undo that before trying the order the server reads.
        if (destinationFree) {
            if (auto stray = linkTarget(call.sftp(), destinationPath, linkPath.size()); stray && *stray == linkPath)
                libssh2_sftp_unlink_ex(call.sftp(), destinationPath.data(),
                                       static_cast<unsigned int>(destinationPath.size()));
        }
        if (known != kOrderUnknown) break;
    }
    return call.failWith(TzSSHSftpErrorNotDone, linkPath, "no symbolic link pointing to the destination afterwards");
}

}  // namespace tzssh
