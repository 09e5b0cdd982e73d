// uploadDirectoryAtPath: a local tree into a remote folder. The local side is read relative to
// each folder's descriptor, so a link in the tree is never followed while it is read.
#include <tzssh/TzSFTP.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "sftp/Pipeline.h"
#include "sftp/SftpState.h"
#include "sftp/Streams.h"
#include "sftp/Transfer.h"
#include "sftptree/Copy.h"
#include "sftptree/Walk.h"

namespace tzssh {

namespace {

using tree::Entry;

// A remote folder still being filled, paired with the open local folder its entries are read from.
// It stays on the stack in `run` until the walk has left that folder, and only then gets its final
// mode and times.
struct RemoteFolder {
    std::string path;
    core::FileDescriptor fd;  // the local folder it copies
    // Null for the root, which the walk does not list. Otherwise it points into `walk.entries`, so
    // that vector must not change while folders are on the stack.
    const Entry* entry = nullptr;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
};

// libssh2's `_ex` calls take a pointer and an `unsigned int` length instead of a NUL-terminated
// string.
unsigned int lengthOf(const std::string& path) { return static_cast<unsigned int>(path.size()); }

// One upload, run once. It walks the whole local tree first, then goes through the entries with a
// stack of open folders, making each folder before what it holds. A failed entry either ends the
// run or joins `skipped_` while the rest goes on. The references it keeps must outlive it.
class Upload {
public:
    Upload(TzSFTP& client, detail::SftpCall& call, const std::string& localRoot, const std::string& remoteRoot,
           const TzSFTPTreeOptions& options, TzSFTPTreeResult& result, const ProgressTotalCallback& progress)
        : client_(client),
          call_(call),
          localRoot_(localRoot),
          remoteRoot_(remoteRoot),
          options_(options),
          result_(result),
          progress_(progress) {}

    // Serves the early returns of `run`: what was skipped up to then still reaches the caller.
    ~Upload() {
        if (result_.skipped.empty()) result_.skipped = std::move(skipped_);
    }

    bool run(std::size_t chunk) {
        // No O_NOFOLLOW here: the root is the caller's path and may be a link to a folder, unlike
        // the folders opened below it.
        RemoteFolder root{remoteRoot_, core::FileDescriptor(::open(localRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                          nullptr, {}};
        if (!root.fd.valid()) return call_.failLocal(errno, localRoot_);
        struct stat st{};
        if (::fstat(root.fd.get(), &st) != 0) return call_.failLocal(errno, localRoot_);
        root.attributes.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS | LIBSSH2_SFTP_ATTR_ACMODTIME;
        root.attributes.permissions = st.st_mode;
        // The field is unsigned, so a time before 1970 becomes 0; -5 would otherwise turn into a
        // huge value.
        root.attributes.atime = static_cast<unsigned long>(std::max<time_t>(0, st.st_atim.tv_sec));
        root.attributes.mtime = static_cast<unsigned long>(std::max<time_t>(0, st.st_mtim.tv_sec));
        tree::Walk walk;
        ErrorInfo walkFailure;
        // The walk comes before the first mkdir, so an unreadable local root leaves no folder on
        // the server, and the total for the progress is known from the start.
        if (!tree::walkLocal(root.fd.get(), walk, walkFailure)) {
            walkFailure.userInfo["path"] = localRoot_;
            return call_.fail(std::move(walkFailure));
        }
        skipped_ = std::move(walk.skipped);
        if (auto failure = remoteFolder(remoteRoot_)) {
            // Without its root nothing of the tree has a place.
            return call_.fail(std::move(*failure));
        }
        ++result_.directories;

        tree::TreeProgress progress(progress_, tree::totalBytes(walk));
        tree::FolderStack<RemoteFolder> folders([this](RemoteFolder& folder) { finish(folder); });
        folders.push(std::move(root));
        tree::SkippedSubtree below;
        for (const auto& entry : walk.entries) {
            if (below.covers(entry)) continue;
            // Leaves the entry's parent on top: depth 0 keeps 1 folder, the root, and depth 2
            // keeps 3. A folder dropped here is complete, because the walk lists everything below
            // a folder directly after it.
            folders.unwindTo(static_cast<std::size_t>(entry.depth) + 1);
            RemoteFolder& parent = folders.top();
            const std::string remotePath = tree::joined(parent.path, entry.name);
            std::optional<ErrorInfo> failure;
            switch (entry.kind) {
                case Entry::Kind::Directory: {
                    // Opened before the remote folder is made, so a folder that has vanished or
                    // become a link since the walk creates nothing on the server.
                    core::FileDescriptor local(::openat(parent.fd.get(), entry.name.c_str(),
                                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    if (!local.valid()) failure = tree::localError(errno, entry.path);
                    else failure = remoteFolder(remotePath, &entry);
                    if (failure) {
                        // Without this folder on the stack its contents have no parent, so they
                        // are passed over and only the folder itself is recorded.
                        below.skip(entry);
                        break;
                    }
                    ++result_.directories;
                    // The descriptor stays open while the folder is on the stack. With the walk's
                    // limit that is at most 257 at once: the root and folders at depths 0 to 255.
                    folders.push(RemoteFolder{remotePath, std::move(local), &entry, entry.attributes});
                    break;
                }
                case Entry::Kind::File:
                    if (file(entry, parent.fd.get(), remotePath, chunk, progress, failure)) ++result_.files;
                    break;
                case Entry::Kind::Link:
                    // A link left out by option is counted but is no failure, so the upload can
                    // still return true.
                    if (options_.links == TzSFTPLinks::Skip) ++result_.linksSkipped;
                    else if (link(entry, parent.fd.get(), remotePath, failure)) ++result_.links;
                    break;
                case Entry::Kind::Special:
                    failure = tree::treeError(TzSSHSftpTreeErrorSpecialFile, entry.path);
                    break;
            }
            if (!failure) continue;
            // Asked before the failure is judged: a stopped transfer comes back from `file` like
            // any other failure and could otherwise pass as one skipped entry.
            if (progress.stopped()) return call_.failWith(TzSSHSftpErrorCancelled, localRoot_);
            if (tree::stopsTheTree(*failure)) return call_.fail(std::move(*failure));
            skipped_.push_back({entry.path, std::move(*failure)});
        }
        // Finishes the folders still open, the root last. It must precede the move below, since
        // `finish` can add to `skipped_`.
        folders.unwindTo(0);
        result_.skipped = std::move(skipped_);
        // The list holds failures of the walk, of entries and of `finish`. If one file in 1000 is
        // the only failure, the call returns false with "1 entries" and the other 999 stay
        // uploaded.
        if (result_.skipped.empty()) return true;
        return call_.failWith(TzSSHSftpErrorIncomplete, localRoot_, std::to_string(result_.skipped.size()) + " entries");
    }

private:
    // The failure of the last nested operation, or `fallback`.
    ErrorInfo nestedOr(long fallback, const std::string& path) {
        // The client's open and link calls hand back no error record here, so it is fetched from
        // `call_`.
        return call_.nested().value_or(tree::treeError(fallback, path));
    }

    // Makes the remote folder (private until finished when its mode is kept) or finds one
    // there; anything else in its place is in the way.
    std::optional<ErrorInfo> remoteFolder(const std::string& path, const Entry* entry = nullptr) {
        // 0700 also keeps the folder writable while it is filled: a local 0555 folder given its
        // own mode at once would refuse its files.
        const long mode = options_.keepPermissions ? 0700 : 0755;
        if (libssh2_sftp_mkdir_ex(call_.sftp(), path.data(), lengthOf(path), mode) == 0) return std::nullopt;
        // Recorded before the stat, which would replace the session's last error. The refusal is
        // dropped if a folder turns out to be there already, so an upload can go into an existing
        // tree.
        ErrorInfo refused = detail::requestError(call_.raw(), call_.sftp(), detail::lastResult(call_.raw()), path);
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        // The root is the caller's path: a link there counts as the folder it names.
        if (libssh2_sftp_stat_ex(call_.sftp(), path.data(), lengthOf(path), entry ? LIBSSH2_SFTP_LSTAT : LIBSSH2_SFTP_STAT,
                                 &attributes) != 0)
            return refused;
        if (tree::kindOf(attributes.permissions) == Entry::Kind::Directory) return std::nullopt;
        return tree::treeError(TzSSHSftpTreeErrorInTheWay, entry ? entry->path : path, "something else is there");
    }

    // One SETSTAT with what is kept of a folder, once it holds everything.
    void finish(RemoteFolder& folder) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        if (options_.keepPermissions) {
            attributes.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
            // Drops the file-type bits: 040755 becomes 0755.
            attributes.permissions = folder.attributes.permissions & 07777;
        }
        if (options_.keepTimes) {
            attributes.flags |= LIBSSH2_SFTP_ATTR_ACMODTIME;
            // Times have to wait for the contents, because creating an entry in a folder changes
            // the folder's modification time.
            attributes.atime = folder.attributes.atime;
            attributes.mtime = folder.attributes.mtime;
        }
        if (attributes.flags == 0) return;
        if (const int rc = libssh2_sftp_stat_ex(call_.sftp(), folder.path.data(), lengthOf(folder.path),
                                                LIBSSH2_SFTP_SETSTAT, &attributes);
            rc != 0) {
            // Paths in the skipped list are relative to the root, so the root itself has an empty
            // one.
            const std::string path = folder.entry ? folder.entry->path : std::string();
            skipped_.push_back({path, detail::requestError(call_.raw(), call_.sftp(), rc, folder.path)});
        }
    }

    bool file(const Entry& entry, int parent, const std::string& remotePath, std::size_t chunk,
              tree::TreeProgress& progress, std::optional<ErrorInfo>& failure) {
        // Not blocking on a FIFO that took the file's place since the walk.
        core::FileDescriptor local(::openat(parent, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (!local.valid() || ::fstat(local.get(), &st) != 0) {
            failure = tree::localError(errno, entry.path);
            return false;
        }
        // The type is checked again on the open descriptor, which keeps referring to this file
        // even if its name is reused later.
        if (!S_ISREG(st.st_mode)) {
            failure = tree::treeError(TzSSHSftpTreeErrorSpecialFile, entry.path);
            return false;
        }
        // O_NONBLOCK was wanted for the open alone; a regular file is read in the normal way.
        if (const int flags = ::fcntl(local.get(), F_GETFL); flags >= 0) ::fcntl(local.get(), F_SETFL, flags & ~O_NONBLOCK);
        std::uint64_t moved = 0;
        bool done = false;
        {
            detail::SftpCall fileCall(client_);
            sftp::Writer writer(fileCall.link(), chunk);
            if (!writer.usable()) {
                failure = tree::localError(ENOMEM, entry.path);
                return false;
            }
            // An existing remote file is emptied at once, and a failed transfer leaves what was
            // written. With permissions kept, a new file starts as 0600, so nobody else can read
            // it before its real mode is set.
            core::SftpFileHandle handle(client_.openFileAtPath(
                remotePath, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, options_.keepPermissions ? 0600 : 0644));
            if (!handle) {
                failure = nestedOr(TzSSHSftpErrorNotDone, entry.path);
                return false;
            }
            // The stream owns the descriptor from here on; `local` is empty.
            auto stream = detail::streamOverDescriptor(std::move(local));
            done = detail::uploadStream(fileCall, writer, handle, handle.get(), *stream,
                                        [&](std::uint64_t acknowledged) {
                                            // The count is the running total for this file, so it
                                            // is assigned, not added.
                                            moved = acknowledged;
                                            return progress.report(acknowledged);
                                        },
                                        0, remotePath);
            if (!done) {
                failure = nestedOr(TzSSHSftpErrorNotDone, entry.path);
            } else if (!keepAttributes(handle.get(), entry, remotePath, failure)) {
                done = false;
            } else if (const int rc = handle.close(); rc != 0) {
                // Some servers report a failed write only on close.
                failure = detail::requestError(fileCall.raw(), fileCall.sftp(), rc, remotePath);
                done = false;
            }
        }
        // Progress is told about failed files too. A file that breaks off after 4 MB of 10 passes
        // on those 4 MB, while `result_.bytes` gains nothing.
        progress.fileDone(moved);
        if (done) result_.bytes += moved;
        return done;
    }

    // Called between the last write and the close: a later write would change the modification
    // time again, and the open handle needs no second path look-up.
    bool keepAttributes(LIBSSH2_SFTP_HANDLE* handle, const Entry& entry, const std::string& remotePath,
                        std::optional<ErrorInfo>& failure) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        if (options_.keepPermissions) {
            // The server's umask applied to the open: the exact bits come now.
            attributes.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
            attributes.permissions = entry.permissions();
        }
        if (options_.keepTimes) {
            attributes.flags |= LIBSSH2_SFTP_ATTR_ACMODTIME;
            // These are the times seen by the walk, not those of the file as it was when opened.
            attributes.atime = entry.attributes.atime;
            attributes.mtime = entry.attributes.mtime;
        }
        if (attributes.flags == 0) return true;
        if (const int rc = libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_SETSTAT); rc != 0) {
            failure = detail::requestError(call_.raw(), call_.sftp(), rc, remotePath);
            return false;
        }
        return true;
    }

    bool link(const Entry& entry, int parent, const std::string& remotePath, std::optional<ErrorInfo>& failure) {
        // A link's size is the length of its target, but some file systems report 0, hence the
        // minimum. A size of 12 gives 257 bytes, a size of 300 gives 302.
        std::vector<char> target(static_cast<std::size_t>(std::max<libssh2_uint64_t>(entry.attributes.filesize, 255)) + 2);
        const ssize_t n = ::readlinkat(parent, entry.name.c_str(), target.data(), target.size());
        // readlinkat cuts a long target without an error, so a completely filled buffer counts as
        // too long.
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            failure = tree::localError(n < 0 ? errno : ENAMETOOLONG, entry.path);
            return false;
        }
        // A link replaces what is there, as a file does; a folder stays.
        LIBSSH2_SFTP_ATTRIBUTES there{};
        if (libssh2_sftp_stat_ex(call_.sftp(), remotePath.data(), lengthOf(remotePath), LIBSSH2_SFTP_LSTAT, &there) == 0) {
            if (tree::kindOf(there.permissions) == Entry::Kind::Directory) {
                failure = tree::treeError(TzSSHSftpTreeErrorInTheWay, entry.path, "a folder is there");
                return false;
            }
            // The result is not looked at: if the old entry stays, making the link fails and
            // reports it. The local target has been read by now, so an unreadable link removes
            // nothing remote.
            libssh2_sftp_unlink_ex(call_.sftp(), remotePath.data(), lengthOf(remotePath));
        }
        // readlinkat adds no NUL, so the length comes from `n`. The target is sent unchanged,
        // whether relative or absolute.
        if (client_.createSymbolicLinkAtPath(remotePath, std::string(target.data(), static_cast<std::size_t>(n))))
            return true;
        failure = nestedOr(TzSSHSftpErrorNotDone, entry.path);
        return false;
    }

    TzSFTP& client_;
    detail::SftpCall& call_;
    const std::string& localRoot_;
    const std::string& remoteRoot_;
    const TzSFTPTreeOptions& options_;
    TzSFTPTreeResult& result_;
    const ProgressTotalCallback& progress_;
    std::vector<TzSFTPTreeSkip> skipped_;
};

}  // namespace

bool TzSFTP::uploadDirectoryAtPath(const std::string& localPath, const std::string& remotePath,
                                   const TzSFTPTreeOptions& options, TzSFTPTreeResult* result, ErrorInfo* error,
                                   ProgressTotalCallback progress) {
    TzSFTPTreeResult own;
    TzSFTPTreeResult& out = result ? *result : own;
    // Cleared before the first return, so a reused result never shows counts from an earlier call.
    out = TzSFTPTreeResult{};
    detail::SftpCall call(*this, detail::SftpCall::Mode::Operation, error);
    if (!call.ready()) return false;
    const auto chunk = detail::chunkOf(bufferSize());
    if (!chunk) return call.failWith(TzSSHSftpErrorInvalidArgument, remotePath, "bufferSize");
    // `open` would stop at the NUL and take "a\0b" for "a".
    if (localPath.find('\0') != std::string::npos) return call.failLocal(EINVAL, localPath);
    if (!detail::fitsLibssh2(remotePath)) return call.failWith(TzSSHSftpErrorInvalidArgument, remotePath, "path too long");
    // Declared after `call` and `out`, so its destructor can still write to `out`.
    Upload upload(*this, call, localPath, remotePath, options, out, progress);
    return upload.run(*chunk);
}

}  // namespace tzssh
