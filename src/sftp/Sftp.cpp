#include <tzssh/TzSFTP.h>

#include <algorithm>
#include <vector>
#include <climits>
#include <stdexcept>
#include <string_view>

#include <tzssh/TzSSHSession.h>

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
    std::uint64_t generation = 0;
    if (session_) {
        guard_.emplace(*session_);
        raw_ = detail_state(*session_).session;
        generation = detail_state(*session_).generation;
    }
    bool dropped = false;
    {
        std::lock_guard lock(state_.mutex);
        if (state_.sftp && (state_.owner != raw_ || state_.ownerGeneration != generation)) {
            // Its connection is gone (the parked libssh2 session may even be freed): forget it.
            state_.sftp = nullptr;
            state_.owner = nullptr;
            state_.connected = false;
            dropped = true;
        }
        sftp_ = state_.sftp;
    }
    if (dropped) TZ_LOG_WARN("SFTP session dropped: its SSH connection has been closed");
    if (mode == Mode::Operation && raw_ && libssh2_session_get_blocking(raw_) == 0) {
        refused_ = true;
        TZ_LOG_ERROR("SFTP operation refused: the session is non-blocking while a shell is open");
    }
}

void shutDownHandle(SftpCall& call) {
    if (LIBSSH2_SFTP* sftp = call.sftp()) {
        LIBSSH2_SESSION* raw = call.raw();
        // A shell keeps the session non-blocking; shutting down must not stop halfway, so it
        // runs blocking under the session lock and the shell's mode is put back afterwards.
        const bool nonBlocking = raw && libssh2_session_get_blocking(raw) == 0;
        if (nonBlocking) libssh2_session_set_blocking(raw, 1);
        libssh2_sftp_shutdown(sftp);
        if (nonBlocking) libssh2_session_set_blocking(raw, 0);
    }
    std::lock_guard lock(call.state().mutex);
    call.state().sftp = nullptr;
    call.state().owner = nullptr;
}

}  // namespace detail

namespace {

// libssh2 takes path lengths as 32-bit counts; a longer path must not be cut into another one.
bool fitsLibssh2(const std::string& path) { return path.size() <= UINT_MAX; }

void logOpenFailure(const char* what, const std::string& path, const detail::SftpCall& call) {
    const ErrorInfo error = detail::lastErrorOf(call.raw());
    TZ_LOG_ERROR("Could not open ", what, " at path ", path, " (Error ", error.code, ": ", error.description, ")");
    if (error.code == LIBSSH2_ERROR_SFTP_PROTOCOL && call.sftp())
        TZ_LOG_ERROR("SFTP error ", libssh2_sftp_last_error(call.sftp()));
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
    LIBSSH2_SFTP_HANDLE* handle = client.openFileAtPath(path, LIBSSH2_FXF_READ, 0);
    if (!handle) return std::nullopt;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const int rc = libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_STAT);
    libssh2_sftp_close_handle(handle);
    if (rc != 0) return std::nullopt;
    return attributes;
}

bool isDirectoryMode(unsigned long permissions) {
    return (permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
}

}  // namespace

TzSFTP::TzSFTP() : state_(std::make_unique<State>()) {}

TzSFTP::~TzSFTP() {
    if (!state_->sftp) return;
    try {
        detail::SftpCall call(*this, detail::SftpCall::Mode::Shutdown);
        detail::shutDownHandle(call);
    } catch (...) {
        // A destructor reports nothing; the handle is then left to the session's teardown.
    }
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
    return state_->sftp;
}

void TzSFTP::setSftpSession(LIBSSH2_SFTP* sftp) {
    auto owningSession = session();
    LIBSSH2_SESSION* raw = owningSession ? owningSession->rawSession() : nullptr;
    std::lock_guard lock(state_->mutex);
    state_->sftp = sftp;
    state_->owner = sftp ? raw : nullptr;
    state_->ownerGeneration = owningSession && sftp ? detail_state(*owningSession).generation : 0;
}

bool TzSFTP::isConnected() const { return state_->connected.load(); }
void TzSFTP::setConnected(bool connected) { state_->connected = connected; }
std::uint64_t TzSFTP::bufferSize() const { return state_->bufferSize.load(); }
void TzSFTP::setBufferSize(std::uint64_t size) { state_->bufferSize = size; }

bool TzSFTP::connect() {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    LIBSSH2_SESSION* raw = call.raw();
    if (raw) libssh2_session_set_blocking(raw, 1);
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
        state_->sftp = sftp;
        state_->owner = raw;
        state_->ownerGeneration = detail_state(*state_->session).generation;
    }
    state_->connected = true;
    state_->bufferSize = 0x4000;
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
    LIBSSH2_SFTP_HANDLE* handle = openDirectoryAtPath(path);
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
    if (libssh2_sftp_close_handle(handle) < 0) TZ_LOG_ERROR("Failed to close directory");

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
