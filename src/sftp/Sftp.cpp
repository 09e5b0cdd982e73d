#include <tzssh/TzSFTP.h>

#include <algorithm>
#include <vector>
#include <climits>
#include <stdexcept>
#include <string_view>

#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/Handles.h"
#include "core/Limits.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"
#include "sftp/SftpState.h"

namespace tzssh {

TzSFTP::State& detail_state(TzSFTP& sftp) { return *sftp.state_; }

namespace detail {

SftpCall::SftpCall(TzSFTP& client, Mode mode) : state_(detail_state(client)) {
    {
        std::lock_guard lock(state_.mutex);
        session_ = state_.session;
    }
    if (session_) {
        guard_.emplace(*session_);
        raw_ = guard_->raw();
    }
    bool dropped = false;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.sftp && state_.epoch != epoch()) {
            // Its connection is gone (the parked libssh2 session may even be freed): forget it.
            state_.sftp.release();
            state_.connected = false;
            dropped = true;
        }
        sftp_ = state_.sftp.get();
    }
    if (dropped) TZ_LOG_WARN("SFTP session dropped: its SSH connection has been closed");
    if (mode == Mode::Operation && raw_ && !core::isBlocking(raw_)) {
        refused_ = true;
        TZ_LOG_ERROR("SFTP operation refused: the session is non-blocking while a shell is open");
    }
}

void shutDownHandle(SftpCall& call) {
    core::SftpSessionHandle handle;
    {
        std::lock_guard lock(call.state().mutex);
        handle = std::move(call.state().sftp);
    }
    if (handle) {
        // A shell keeps the session non-blocking; shutting down must not stop halfway, so it
        // runs blocking under the session lock and the shell's mode is put back afterwards.
        core::BlockingMode blocking(call.raw(), core::Mode::Blocking);
        handle.close();
    }
    // A shutdown that failed leaves nothing usable.
    handle.release();
}

}  // namespace detail

namespace {

// libssh2 takes path lengths as 32-bit counts; a longer path must not be cut into another one.
bool fitsLibssh2(const std::string& path) { return path.size() <= UINT_MAX; }

void logOpenFailure(const char* what, const std::string& path, const detail::SftpCall& call) {
    const ErrorInfo error = core::lastLibssh2Error(call.raw());
    TZ_LOG_ERROR("Could not open ", what, " at path ", path, " (Error ", error.code, ": ", error.description, ")");
    if (error.code == LIBSSH2_ERROR_SFTP_PROTOCOL && call.sftp())
        TZ_LOG_ERROR("SFTP error ", core::sftpError(call.sftp()).code);
}

LIBSSH2_SFTP_HANDLE* openPath(const detail::SftpCall& call, const char* what, const std::string& path,
                              unsigned long flags, long mode, int type) {
    LIBSSH2_SFTP_HANDLE* handle = nullptr;
    if (call.sftp() && fitsLibssh2(path))
        handle = libssh2_sftp_open_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()), flags, mode,
                                      type);
    if (!handle) logOpenFailure(what, path, call);
    return handle;
}

// The attributes of a path opened for reading (open, fstat, close), as the queries define them.
std::optional<LIBSSH2_SFTP_ATTRIBUTES> attributesOfOpenedPath(TzSFTP& client, const std::string& path) {
    core::SftpFileHandle handle(client.openFileAtPath(path, LIBSSH2_FXF_READ, 0));
    if (!handle) return std::nullopt;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int rc = libssh2_sftp_fstat_ex(handle.get(), &attributes, LIBSSH2_SFTP_STAT);
    handle.close();
    if (rc != 0) return std::nullopt;
    return attributes;
}

bool isDirectoryMode(unsigned long permissions) {
    return (permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
}

}  // namespace

TzSFTP::TzSFTP() : state_(std::make_unique<State>()) {}

TzSFTP::~TzSFTP() {
    if (state_->sftp) {
        try {
            detail::SftpCall call(*this, detail::SftpCall::Mode::Shutdown);
            detail::shutDownHandle(call);
        } catch (...) {
            // A destructor reports nothing; the handle is then left to the session's teardown.
        }
    }
    // Never freed here: what is left belongs to a connection that has gone.
    state_->sftp.release();
}

std::shared_ptr<TzSFTP> TzSFTP::create(std::shared_ptr<TzSSHSession> session) {
    if (!session) throw std::invalid_argument("You have to provide a valid TzSSHSession!");
    std::shared_ptr<TzSFTP> sftp(new TzSFTP());
    sftp->state_->session = std::move(session);
    return sftp;
}

std::shared_ptr<TzSFTP> TzSFTP::connectWithSession(std::shared_ptr<TzSSHSession> session) {
    auto sftp = create(std::move(session));
    sftp->connect();
    return sftp;
}

std::shared_ptr<TzSSHSession> TzSFTP::session() const {
    std::lock_guard lock(state_->mutex);
    return state_->session;
}

void TzSFTP::setSession(std::shared_ptr<TzSSHSession> session) {
    std::lock_guard lock(state_->mutex);
    state_->session.swap(session);
}

LIBSSH2_SFTP* TzSFTP::sftpSession() const {
    std::lock_guard lock(state_->mutex);
    return state_->sftp.get();
}

void TzSFTP::setSftpSession(LIBSSH2_SFTP* sftp) {
    auto owningSession = session();
    core::Epoch epoch = 0;
    if (owningSession) epoch = core::SessionLock(*owningSession).epoch();
    std::lock_guard lock(state_->mutex);
    // The handle it replaces is not shut down: the setter only tells the client which one to use.
    state_->sftp.release();
    state_->sftp.reset(sftp);
    state_->epoch = epoch;
}

bool TzSFTP::isConnected() const { return state_->connected.load(); }
void TzSFTP::setConnected(bool connected) { state_->connected = connected; }
std::uint64_t TzSFTP::bufferSize() const { return state_->bufferSize.load(); }
void TzSFTP::setBufferSize(std::uint64_t size) { state_->bufferSize = size; }

bool TzSFTP::connect() {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    LIBSSH2_SESSION* raw = call.raw();
    call.setMode(core::Mode::Blocking);
    if (call.sftp()) {
        // Only the newest handle is kept: the older one is shut down rather than leaked.
        detail::shutDownHandle(call);
        state_->connected = false;
    }
    LIBSSH2_SFTP* sftp = raw ? libssh2_sftp_init(raw) : nullptr;
    if (!sftp) {
        TZ_LOG_ERROR("Unable to init SFTP session");
        return false;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->sftp.reset(sftp);
        state_->epoch = call.epoch();
    }
    state_->connected = true;
    state_->bufferSize = core::kDefaultBufferSize;
    return isConnected();
}

void TzSFTP::disconnect() {
    detail::SftpCall call(*this, detail::SftpCall::Mode::Shutdown);
    detail::shutDownHandle(call);
    state_->connected = false;
}

LIBSSH2_SFTP_HANDLE* TzSFTP::openFileAtPath(const std::string& path, std::uint64_t flags, std::int64_t mode) {
    detail::SftpCall call(*this);
    if (call.refused()) return nullptr;
    return openPath(call, "file", path, static_cast<unsigned long>(flags), static_cast<long>(mode),
                    LIBSSH2_SFTP_OPENFILE);
}

LIBSSH2_SFTP_HANDLE* TzSFTP::openDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return nullptr;
    return openPath(call, "directory", path, 0, 0, LIBSSH2_SFTP_OPENDIR);
}

bool TzSFTP::directoryExistsAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    auto attributes = attributesOfOpenedPath(*this, path);
    return attributes && isDirectoryMode(attributes->permissions);
}

bool TzSFTP::fileExistsAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    auto attributes = attributesOfOpenedPath(*this, path);
    return attributes && !isDirectoryMode(attributes->permissions);
}

std::optional<TzSFTPFile> TzSFTP::infoForFileAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return std::nullopt;
    auto attributes = attributesOfOpenedPath(*this, path);
    if (!attributes) return std::nullopt;
    TzSFTPFile file(platform::lastPathComponent(path));
    file.populateValuesFromSFTPAttributes(*attributes);
    return file;
}

std::optional<std::vector<TzSFTPFile>> TzSFTP::contentsOfDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return std::nullopt;
    core::SftpFileHandle directory(openDirectoryAtPath(path));
    LIBSSH2_SFTP_HANDLE* handle = directory.get();
    if (!handle) return std::nullopt;

    std::vector<TzSFTPFile> entries;
    char name[512];
    int rc = 0;
    do {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        rc = libssh2_sftp_readdir_ex(handle, name, sizeof name, nullptr, 0, &attributes);
        if (rc <= 0) break;
        const std::string_view bytes(name, static_cast<std::size_t>(rc));
        if (bytes == "." || bytes == "..") continue;
        auto text = platform::decodeUtf8(bytes);
        if (!text) {
            // A mangled name would address another path (or none): leave the entry out.
            TZ_LOG_WARN("Skipping a directory entry of ", path, " whose name is not valid UTF-8");
            continue;
        }
        if (isDirectoryMode(attributes.permissions)) *text += "/";
        TzSFTPFile file(std::move(*text));
        file.populateValuesFromSFTPAttributes(attributes);
        entries.push_back(std::move(file));
    } while (rc > 0);
    if (rc < 0) TZ_LOG_ERROR("Unable to read directory");
    if (directory.close() < 0) TZ_LOG_ERROR("Failed to close directory");

    std::stable_sort(entries.begin(), entries.end(),
                     [](const TzSFTPFile& a, const TzSFTPFile& b) { return a.compare(b) < 0; });
    return entries;
}

bool TzSFTP::createDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused() || !call.sftp() || !fitsLibssh2(path)) return false;
    return libssh2_sftp_mkdir_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size()), 0755) == 0;
}

bool TzSFTP::removeDirectoryAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused() || !call.sftp() || !fitsLibssh2(path)) return false;
    return libssh2_sftp_rmdir_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size())) == 0;
}

bool TzSFTP::removeFileAtPath(const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused() || !call.sftp() || !fitsLibssh2(path)) return false;
    return libssh2_sftp_unlink_ex(call.sftp(), path.data(), static_cast<unsigned int>(path.size())) == 0;
}

bool TzSFTP::moveItemAtPath(const std::string& source, const std::string& destination) {
    detail::SftpCall call(*this);
    if (call.refused() || !call.sftp() || !fitsLibssh2(source) || !fitsLibssh2(destination)) return false;
    constexpr long flags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;
    return libssh2_sftp_rename_ex(call.sftp(), source.data(), static_cast<unsigned int>(source.size()),
                                  destination.data(), static_cast<unsigned int>(destination.size()), flags) == 0;
}

bool TzSFTP::createSymbolicLinkAtPath(const std::string& linkPath, const std::string& destinationPath) {
    detail::SftpCall call(*this);
    if (call.refused() || !call.sftp() || !fitsLibssh2(linkPath) || !fitsLibssh2(destinationPath)) return false;
    // libssh2 1.10 reads the request id where the reply's status belongs, so its answer to a
    // symlink request says nothing. The server's own state does: nothing may be at the link's
    // path before (a symlink never replaces), and afterwards a link pointing where asked must be.
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const auto linkLength = static_cast<unsigned int>(linkPath.size());
    if (libssh2_sftp_stat_ex(call.sftp(), linkPath.data(), linkLength, LIBSSH2_SFTP_LSTAT, &attributes) == 0)
        return false;
    // libssh2 takes the link's target first and the new link's path second.
    libssh2_sftp_symlink_ex(call.sftp(), destinationPath.data(), static_cast<unsigned int>(destinationPath.size()),
                            const_cast<char*>(linkPath.data()), linkLength, LIBSSH2_SFTP_SYMLINK);
    if (libssh2_sftp_stat_ex(call.sftp(), linkPath.data(), linkLength, LIBSSH2_SFTP_LSTAT, &attributes) != 0 ||
        (attributes.permissions & LIBSSH2_SFTP_S_IFMT) != LIBSSH2_SFTP_S_IFLNK)
        return false;
    std::vector<char> target(destinationPath.size() + 2);
    const int n = libssh2_sftp_symlink_ex(call.sftp(), linkPath.data(), linkLength, target.data(),
                                          static_cast<unsigned int>(target.size()), LIBSSH2_SFTP_READLINK);
    return n >= 0 && static_cast<std::size_t>(n) == destinationPath.size() &&
           std::equal(destinationPath.begin(), destinationPath.end(), target.begin());
}

}  // namespace tzssh
