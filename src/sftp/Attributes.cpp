// TzSFTP's attribute and name operations: stat, lstat, the pieces of setstat, readlink,
// realpath, file-system space and the extensions libssh2 cannot send.
#include <tzssh/TzSFTP.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/Errors.h"
#include "platform/Paths.h"
#include "sftp/ExtensionChannel.h"
#include "sftp/SftpState.h"

namespace tzssh {

namespace {

using detail::fitsLibssh2;
using detail::SftpCall;

// The common start of an operation on one or two paths: ready, and paths libssh2 can carry.
bool usable(SftpCall& call, const std::string& path, const std::string& other = {}) {
    // Callers return at once when this is false, so a refusal here means no request has been sent
    // for the operation.
    if (!call.ready()) return false;
    if (!fitsLibssh2(path) || !fitsLibssh2(other))
        return call.failWith(TzSSHSftpErrorInvalidArgument, path, "path too long");
    return true;
}

// libssh2 takes the length as an unsigned int, and the cast would cut a longer size silently. It
// is called only after usable() has accepted the path.
unsigned int lengthOf(const std::string& path) { return static_cast<unsigned int>(path.size()); }

std::optional<TzSFTPFile> statPath(SftpCall& call, const std::string& path, int type) {
    if (!usable(call, path)) return std::nullopt;
    // The flags in the answer tell which fields the server sent; a field it left out is not a real
    // zero.
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (const int rc = libssh2_sftp_stat_ex(call.sftp(), path.data(), lengthOf(path), type, &attributes); rc != 0) {
        call.failRequest(rc, path);
        return std::nullopt;
    }
    // A stat reply carries no name, so it comes from the path as asked. When stat follows a link,
    // the result holds the link's name with the target's attributes.
    TzSFTPFile file(platform::lastPathComponent(path));
    file.populateValuesFromSFTPAttributes(attributes);
    return file;
}

// The server changes only the fields whose bits are set in attributes.flags, so each setter below
// sets one bit and leaves the rest zero.
bool setAttributes(SftpCall& call, const std::string& path, LIBSSH2_SFTP_ATTRIBUTES attributes) {
    if (!usable(call, path)) return false;
    const int rc = libssh2_sftp_stat_ex(call.sftp(), path.data(), lengthOf(path), LIBSSH2_SFTP_SETSTAT, &attributes);
    return rc == 0 || call.failRequest(rc, path);
}

// SFTP version 3 carries times as unsigned 32-bit seconds.
std::optional<unsigned long> wireSeconds(TzSFTPFile::Timestamp when) {
    // The cast rounds toward zero: half a second before 1970 becomes 0 and is accepted, while a
    // second and a half before becomes -1 and is refused. At the other end 4294967295 is the last
    // second that fits.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    if (seconds < 0 || seconds > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<unsigned long>(seconds);
}

// readlink and realpath: one request, its answer in a buffer that grows once when too small.
std::optional<std::string> resolveName(SftpCall& call, const std::string& path, int type) {
    if (!usable(call, path)) return std::nullopt;
    // The second size holds any name an SFTP packet can carry.
    for (std::size_t size : {std::size_t{4096}, std::size_t{256 * 1024 + 1}}) {
        // libssh2 wants room for a terminating zero as well, so a name of 4095 bytes fits the
        // first buffer and one of 4096 goes on to the second. The second pass makes the whole call
        // again.
        std::vector<char> name(size);
        const int n = libssh2_sftp_symlink_ex(call.sftp(), path.data(), lengthOf(path), name.data(),
                                              static_cast<unsigned int>(size), type);
        // The count, not a terminator, sets the string's length. A count of 0 gives an empty
        // string, which callers must tell apart from nullopt.
        if (n >= 0) return std::string(name.data(), static_cast<std::size_t>(n));
        if (n != LIBSSH2_ERROR_BUFFER_TOO_SMALL) {
            call.failRequest(n, path);
            return std::nullopt;
        }
    }
    call.failWith(TzSSHSftpErrorBadReply, path, "name longer than any packet");
    return std::nullopt;
}

}  // namespace

// Follows symbolic links, so a link whose target is gone fails here while lstat still describes
// the link.
std::optional<TzSFTPFile> TzSFTP::stat(const std::string& path, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    return statPath(call, path, LIBSSH2_SFTP_STAT);
}

std::optional<TzSFTPFile> TzSFTP::lstat(const std::string& path, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    return statPath(call, path, LIBSSH2_SFTP_LSTAT);
}

bool TzSFTP::setPermissions(const std::string& path, std::uint32_t mode, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    // Drops the file-type bits, so a full mode can be passed in: 0100644 becomes 0644. The
    // set-user-ID, set-group-ID and sticky bits are kept.
    attributes.permissions = mode & 07777;
    return setAttributes(call, path, attributes);
}

// Both ids travel under one flag, so neither can be changed alone: to keep one, pass its present
// value.
bool TzSFTP::setOwner(const std::string& path, std::uint64_t uid, std::uint64_t gid, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    // Tested while still 64 bits wide: 4294967296 cut to the protocol's 32 bits would be 0, the id
    // of root.
    if (uid > 0xFFFFFFFFu || gid > 0xFFFFFFFFu)
        return call.failWith(TzSSHSftpErrorInvalidArgument, path, "ids above 32 bits");
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_UIDGID;
    attributes.uid = static_cast<unsigned long>(uid);
    attributes.gid = static_cast<unsigned long>(gid);
    return setAttributes(call, path, attributes);
}

bool TzSFTP::setTimes(const std::string& path, TzSFTPFile::Timestamp access, TzSFTPFile::Timestamp modification,
                      ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    // Access and modification time share one flag. Both are converted before anything is sent, so
    // one bad time leaves both unchanged on the server.
    const auto atime = wireSeconds(access), mtime = wireSeconds(modification);
    if (!atime || !mtime) return call.failWith(TzSSHSftpErrorInvalidArgument, path, "time outside 1970 to 2106");
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
    attributes.atime = *atime;
    attributes.mtime = *mtime;
    return setAttributes(call, path, attributes);
}

bool TzSFTP::truncateFileAtPath(const std::string& path, std::uint64_t size, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    // The flag, not the value, says a size is present, so a size of 0 is a real request to empty
    // the file.
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = size;
    return setAttributes(call, path, attributes);
}

// Gives the link's text as stored, which may be relative to the link's directory; realpath asks
// the server for an absolute path instead.
std::optional<std::string> TzSFTP::readlink(const std::string& path, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    return resolveName(call, path, LIBSSH2_SFTP_READLINK);
}

std::optional<std::string> TzSFTP::realpath(const std::string& path, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    return resolveName(call, path, LIBSSH2_SFTP_REALPATH);
}

std::optional<TzSFTPFileSystemInfo> TzSFTP::fileSystemInfoAtPath(const std::string& path, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    if (!usable(call, path)) return std::nullopt;
    LIBSSH2_SFTP_STATVFS st{};
    // An OpenSSH extension that libssh2 can send itself, so it needs no extension channel. A
    // server without it ends in the failure branch.
    if (const int rc = libssh2_sftp_statvfs(call.sftp(), path.data(), path.size(), &st); rc != 0) {
        call.failRequest(rc, path);
        return std::nullopt;
    }
    TzSFTPFileSystemInfo info;
    info.blockSize = st.f_bsize;
    // The block counts are in units of this size, not of blockSize: 1000 available blocks with a
    // fragment size of 4096 are 4096000 bytes.
    info.fragmentSize = st.f_frsize;
    info.blocks = st.f_blocks;
    info.freeBlocks = st.f_bfree;
    // What an unprivileged user may still fill; freeBlocks can be larger by the space reserved for
    // root.
    info.availableBlocks = st.f_bavail;
    info.files = st.f_files;
    info.freeFiles = st.f_ffree;
    info.availableFiles = st.f_favail;
    info.fileSystemID = st.f_fsid;
    info.readOnly = (st.f_flag & LIBSSH2_SFTP_ST_RDONLY) != 0;
    info.noSetUserID = (st.f_flag & LIBSSH2_SFTP_ST_NOSUID) != 0;
    info.maximumNameLength = st.f_namemax;
    return info;
}

namespace {

// One extended request on the extension channel, opened on first use. A channel whose
// exchange broke is closed and forgotten: its next packet could belong to the broken one.
bool extendedRequest(SftpCall& call, const char* name, const std::string& first, const std::string& second,
                     const std::string& reported) {
    if (!usable(call, first, second)) return false;
    std::shared_ptr<detail::ExtensionChannel> channel;
    std::optional<double> bound;
    {
        // The mutex covers only the copying, so it is not held during a round trip. The copied
        // shared_ptr keeps the channel alive even if the state drops its own meanwhile.
        std::lock_guard lock(call.state().mutex);
        channel = call.state().extensions;
        bound = call.state().startUpTimeout;
    }
    if (!channel) {
        channel = detail::ExtensionChannel::open(call, bound);
        // open() has recorded the error, and nothing was stored, so the next request tries to open
        // a channel again.
        if (!channel) return false;
        std::lock_guard lock(call.state().mutex);
        call.state().extensions = channel;
    }
    const auto status = channel->request(call, name, {first, second}, reported);
    // No status means no usable reply. A refusal by the server does come back as a status, and the
    // channel is kept for the next request.
    if (!status) {
        channel->close(call, bound);
        std::lock_guard lock(call.state().mutex);
        // Compared first, so that a different channel stored in the meantime is not dropped.
        if (call.state().extensions == channel) call.state().extensions.reset();
        return false;
    }
    return *status == LIBSSH2_FX_OK;
}

}  // namespace

// Unlike the plain rename of SFTP version 3, this one replaces an existing destination. Errors
// carry the source path.
bool TzSFTP::moveItemReplacingAtPath(const std::string& source, const std::string& destination, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    return extendedRequest(call, "posix-rename@openssh.com", source, destination, source);
}

bool TzSFTP::createHardLinkAtPath(const std::string& linkPath, const std::string& existingPath, ErrorInfo* error) {
    SftpCall call(*this, SftpCall::Mode::Operation, error);
    // The request names the existing file first, then the new name.
    return extendedRequest(call, "hardlink@openssh.com", existingPath, linkPath, linkPath);
}

}  // namespace tzssh
