// downloadDirectoryAtPath: a remote tree into a local folder, made without following any link
// on the local side (every entry is made relative to its parent folder's descriptor).
#include <tzssh/TzSFTP.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "logging/Log.h"
#include "sftp/Pipeline.h"
#include "sftp/SftpState.h"
#include "sftp/Transfer.h"
#include "sftptree/Copy.h"
#include "sftptree/Walk.h"

namespace tzssh {

namespace {

using tree::Entry;

// How often a create is tried again when something appeared at its name meanwhile.
constexpr int kAttempts = 8;

struct LocalFolder {
    core::FileDescriptor fd;
    const Entry* entry = nullptr;  // null: the root
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
};

timespec timeOf(unsigned long seconds) { return timespec{static_cast<time_t>(seconds), 0}; }

class Download {
public:
    Download(TzSFTP& client, detail::SftpCall& call, const std::string& remoteRoot, const std::string& localRoot,
             const TzSFTPTreeOptions& options, TzSFTPTreeResult& result, const ProgressTotalCallback& progress)
        : client_(client),
          call_(call),
          remoteRoot_(remoteRoot),
          localRoot_(localRoot),
          options_(options),
          result_(result),
          progress_(progress) {}

    bool run(std::size_t chunk) {
        LIBSSH2_SFTP_ATTRIBUTES rootAttributes{};
        if (const int rc = libssh2_sftp_stat_ex(call_.sftp(), remoteRoot_.data(),
                                                static_cast<unsigned int>(remoteRoot_.size()), LIBSSH2_SFTP_STAT,
                                                &rootAttributes);
            rc != 0)
            return call_.failRequest(rc, remoteRoot_);
        if (tree::kindOf(rootAttributes.permissions) != Entry::Kind::Directory) {
            ErrorInfo record = core::sftpError(static_cast<unsigned long>(LIBSSH2_FX_NOT_A_DIRECTORY));
            record.userInfo["path"] = remoteRoot_;
            return call_.fail(std::move(record));
        }
        tree::Walk walk;
        if (!tree::walkRemote(client_, call_, remoteRoot_, walk)) return false;
        skipped_ = std::move(walk.skipped);

        LocalFolder root;
        if (::mkdir(localRoot_.c_str(), options_.keepPermissions ? 0700 : 0755) != 0 && errno != EEXIST)
            return call_.failLocal(errno, localRoot_);
        root.fd.reset(::open(localRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root.fd.valid()) return call_.failLocal(errno, localRoot_);
        root.attributes = rootAttributes;
        ++result_.directories;

        detail::ReadBuffer buffer(chunk);
        if (!buffer) return call_.failLocal(ENOMEM, localRoot_);
        tree::TreeProgress progress(progress_, tree::totalBytes(walk));
        tree::FolderStack<LocalFolder> folders([this](LocalFolder& folder) { finish(folder); });
        folders.push(std::move(root));
        tree::SkippedSubtree below;
        for (const auto& entry : walk.entries) {
            if (below.covers(entry)) continue;
            folders.unwindTo(static_cast<std::size_t>(entry.depth) + 1);
            const int parent = folders.top().fd.get();
            std::optional<ErrorInfo> failure;
            switch (entry.kind) {
                case Entry::Kind::Directory:
                    if (auto fd = folder(entry, parent, failure)) {
                        ++result_.directories;
                        folders.push(LocalFolder{std::move(*fd), &entry, entry.attributes});
                    } else {
                        below.skip(entry);
                    }
                    break;
                case Entry::Kind::File:
                    if (file(entry, parent, buffer, chunk, progress, failure)) ++result_.files;
                    break;
                case Entry::Kind::Link:
                    if (options_.links == TzSFTPLinks::Skip) ++result_.linksSkipped;
                    else if (link(entry, parent, failure)) ++result_.links;
                    break;
                case Entry::Kind::Special:
                    failure = tree::treeError(TzSSHSftpTreeErrorSpecialFile, entry.path);
                    break;
            }
            if (!failure) continue;
            if (progress.stopped()) return call_.failWith(TzSSHSftpErrorCancelled, remoteRoot_);
            if (tree::stopsTheTree(*failure)) return call_.fail(std::move(*failure));
            skipped_.push_back({entry.path, std::move(*failure)});
        }
        folders.unwindTo(0);
        result_.skipped = std::move(skipped_);
        if (result_.skipped.empty()) return true;
        return call_.failWith(TzSSHSftpErrorIncomplete, remoteRoot_, std::to_string(result_.skipped.size()) + " entries");
    }

    ~Download() {
        if (result_.skipped.empty()) result_.skipped = std::move(skipped_);
    }

private:
    std::string remotePathOf(const Entry& entry) const { return tree::joined(remoteRoot_, entry.path); }

    // Whatever is at `name` but a folder goes, so nothing there is written through; a folder
    // stays (false with the failure).
    bool clear(int parent, const Entry& entry, std::optional<ErrorInfo>& failure) {
        struct stat st{};
        if (::fstatat(parent, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        if (S_ISDIR(st.st_mode)) {
            failure = tree::treeError(TzSSHSftpTreeErrorInTheWay, entry.path, "a folder is there");
            return false;
        }
        if (::unlinkat(parent, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
            failure = tree::localError(errno, entry.path);
            return false;
        }
        return true;
    }

    // A local name too long for the system is the name's fault, not the disk's.
    ErrorInfo madeError(int number, const Entry& entry) {
        if (number == ENAMETOOLONG)
            return tree::treeError(TzSSHSftpErrorNameNotStorable, entry.path, std::strerror(number));
        return tree::localError(number, entry.path);
    }

    std::optional<core::FileDescriptor> folder(const Entry& entry, int parent, std::optional<ErrorInfo>& failure) {
        const mode_t mode = options_.keepPermissions ? 0700 : 0755;
        if (::mkdirat(parent, entry.name.c_str(), mode) != 0) {
            struct stat st{};
            if (errno != EEXIST || ::fstatat(parent, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                failure = madeError(errno, entry);
                return std::nullopt;
            }
            // A file or link where the folder goes is replaced, never followed.
            if (!S_ISDIR(st.st_mode) &&
                (::unlinkat(parent, entry.name.c_str(), 0) != 0 || ::mkdirat(parent, entry.name.c_str(), mode) != 0)) {
                failure = madeError(errno, entry);
                return std::nullopt;
            }
        }
        core::FileDescriptor fd(::openat(parent, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            failure = tree::localError(errno, entry.path);
            return std::nullopt;
        }
        return fd;
    }

    // Modes and times, given through the folder's own descriptor.
    void finish(LocalFolder& folder) {
        const auto& attributes = folder.attributes;
        const std::string path = folder.entry ? folder.entry->path : std::string();
        if (options_.keepPermissions && (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
            ::fchmod(folder.fd.get(), static_cast<mode_t>(attributes.permissions & 07777)) != 0)
            skipped_.push_back({path, tree::localError(errno, path)});
        if (options_.keepTimes && (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME)) {
            const timespec times[2] = {timeOf(attributes.atime), timeOf(attributes.mtime)};
            if (::futimens(folder.fd.get(), times) != 0) skipped_.push_back({path, tree::localError(errno, path)});
        }
    }

    bool file(const Entry& entry, int parent, const detail::ReadBuffer& buffer, std::size_t chunk,
              tree::TreeProgress& progress, std::optional<ErrorInfo>& failure) {
        // Its own call: a failure of this file is the nested one, which the tree decides on.
        bool done = false;
        std::uint64_t moved = 0;
        {
            detail::SftpCall fileCall(client_);
            const std::string remotePath = remotePathOf(entry);
            core::SftpFileHandle handle(client_.openFileAtPath(remotePath, LIBSSH2_FXF_READ, 0));
            if (!handle) {
                fileCall.propagate();
            } else if (clear(parent, entry, failure)) {
                core::FileDescriptor local;
                for (int attempt = 0; attempt < kAttempts && !local.valid(); ++attempt) {
                    local.reset(::openat(parent, entry.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         options_.keepPermissions ? 0600 : 0644));
                    if (!local.valid() && (errno != EEXIST || !clear(parent, entry, failure))) break;
                }
                if (!local.valid()) {
                    if (!failure) failure = madeError(errno, entry);
                    return false;
                }
                sftp::Reader reader(fileCall.link(), handle.get());
                reader.confirmEnd();
                done = detail::receiveToFile(
                    fileCall, reader, handle, local, buffer, chunk, 0, entry.size(), std::nullopt,
                    [&](std::uint64_t reached, std::uint64_t) {
                        moved = reached;
                        return progress.report(reached);
                    },
                    remotePath, entry.path, [&](int fd) { return keepAttributes(fileCall, fd, entry); });
            } else {
                return false;
            }
        }
        progress.fileDone(moved);
        if (done) {
            result_.bytes += moved;
            return true;
        }
        if (!failure) failure = call_.nested().value_or(tree::treeError(TzSSHSftpErrorNotDone, entry.path));
        return false;
    }

    bool keepAttributes(detail::SftpCall& call, int fd, const Entry& entry) {
        const auto& attributes = entry.attributes;
        if (options_.keepPermissions && (attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
            ::fchmod(fd, static_cast<mode_t>(attributes.permissions & 07777)) != 0)
            return call.failLocal(errno, entry.path);
        if (options_.keepTimes && entry.hasTimes()) {
            const timespec times[2] = {timeOf(attributes.atime), timeOf(attributes.mtime)};
            if (::futimens(fd, times) != 0) return call.failLocal(errno, entry.path);
        }
        return true;
    }

    bool link(const Entry& entry, int parent, std::optional<ErrorInfo>& failure) {
        ErrorInfo error;
        auto target = client_.readlink(remotePathOf(entry), &error);
        if (!target) {
            failure = std::move(error);
            return false;
        }
        if (target->empty() || target->find('\0') != std::string::npos) {
            // symlinkat would take a shorter (or no) target: another link than the server's.
            failure = tree::treeError(TzSSHSftpErrorNameNotStorable, entry.path, "the link's target");
            return false;
        }
        if (!clear(parent, entry, failure)) return false;
        if (::symlinkat(target->c_str(), parent, entry.name.c_str()) != 0) {
            failure = madeError(errno, entry);
            return false;
        }
        if (options_.keepTimes && entry.hasTimes()) {
            const timespec times[2] = {timeOf(entry.attributes.atime), timeOf(entry.attributes.mtime)};
            ::utimensat(parent, entry.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        return true;
    }

    TzSFTP& client_;
    detail::SftpCall& call_;
    const std::string& remoteRoot_;
    const std::string& localRoot_;
    const TzSFTPTreeOptions& options_;
    TzSFTPTreeResult& result_;
    const ProgressTotalCallback& progress_;
    std::vector<TzSFTPTreeSkip> skipped_;
};

}  // namespace

bool TzSFTP::downloadDirectoryAtPath(const std::string& remotePath, const std::string& localPath,
                                     const TzSFTPTreeOptions& options, TzSFTPTreeResult* result, ErrorInfo* error,
                                     ProgressTotalCallback progress) {
    TzSFTPTreeResult own;
    TzSFTPTreeResult& out = result ? *result : own;
    out = TzSFTPTreeResult{};
    detail::SftpCall call(*this, detail::SftpCall::Mode::Operation, error);
    if (!call.ready()) return false;
    const auto chunk = detail::chunkOf(bufferSize());
    if (!chunk) return call.failWith(TzSSHSftpErrorInvalidArgument, remotePath, "bufferSize");
    if (localPath.find('\0') != std::string::npos) return call.failLocal(EINVAL, localPath);
    Download download(*this, call, remotePath, localPath, options, out, progress);
    return download.run(*chunk);
}

}  // namespace tzssh
