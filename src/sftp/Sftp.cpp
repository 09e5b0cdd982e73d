// The SFTP client's life: making it, connecting and disconnecting, the frame of each operation
// and its error records.
#include <tzssh/TzSFTP.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/Handles.h"
#include "core/Limits.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "session/SessionState.h"
#include "sftp/ExtensionChannel.h"
#include "sftp/Hooks.h"
#include "sftp/SftpState.h"

namespace tzssh {

TzSFTP::State& detail_state(TzSFTP& sftp) { return *sftp.state_; }

namespace detail {

bool fitsLibssh2(const std::string& path) { return path.size() <= UINT_MAX; }

namespace {

// What a client holds on one SFTP handle, taken out of its state under the state's mutex.
struct Held {
    core::SftpSessionHandle sftp;
    std::vector<std::weak_ptr<OpenFile>> files;
    std::shared_ptr<ExtensionChannel> extensions;

    explicit Held(TzSFTP::State& state)
        : sftp(std::move(state.sftp)), files(std::move(state.openFiles)), extensions(std::move(state.extensions)) {
        state.openFiles.clear();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { abandon(); }

    // On a parked connection (under the session lock): every send fails at once, nothing waits.
    // Files first: the SFTP handle's shutdown leaves them allocated.
    void freeParked() noexcept {
        for (auto& weak : files) {
            if (auto file = weak.lock(); file && file->handle) {
                file->handle.close();
                file->handle.release();
            }
        }
        if (extensions) extensions->closeParked();
        sftp.close();
        abandon();
    }
    // A connection that may be freed already: nothing is touched.
    void abandon() noexcept {
        for (auto& weak : files)
            if (auto file = weak.lock()) file->abandon();
        files.clear();
        if (extensions) extensions->abandon();
        extensions.reset();
        sftp.release();
    }
};

}  // namespace

SftpCall::SftpCall(TzSFTP& client, Mode mode, ErrorInfo* error) : state_(detail_state(client)), error_(error) {
    {
        std::lock_guard lock(state_.mutex);
        session_ = state_.session;
    }
    if (session_) {
        guard_.emplace(*session_);
        raw_ = guard_->raw();
    }
    std::optional<Held> dropped;
    bool parked = false;
    {
        std::lock_guard lock(state_.mutex);
        if (guard_) {
            level_ = ++state_.depth;
            if (level_ == 1) state_.lastError.reset();
            state_.nestedError.reset();
        }
        const bool gone = state_.sftp && state_.epoch != epoch();
        // Inside an operation of the client the outer one still uses the handle: it ends first.
        if (level_ <= 1 && (gone || state_.parkedAway)) {
            // Its connection is gone: a handle the parked libssh2 session still holds is freed on
            // it; an older one (its session may be freed) is forgotten untouched.
            parked = gone && guard_ && guard_->isParked(state_.epoch);
            dropped.emplace(state_);
            state_.connected = false;
            state_.parkedAway = false;
        }
        sftp_ = gone || state_.shutdownPending ? nullptr : state_.sftp.get();
    }
    if (dropped) {
        if (parked) dropped->freeParked();
        TZ_LOG_WARN("SFTP session dropped: its SSH connection has been closed");
    }
    if (mode == Mode::Operation && raw_ && (guard_->isShellOpen() || guard_->isLeftNonBlocking())) {
        refused_ = true;
        TZ_LOG_ERROR("SFTP operation refused: the session is non-blocking while a shell is open");
    } else if (mode == Mode::Operation && guard_) {
        // A command's read loop waiting on another thread leaves the session non-blocking.
        blocking_.emplace(*guard_, core::Mode::Blocking);
    }
}

SftpCall::~SftpCall() {
    if (level_ == 0) return;
    if (level_ == 1) finishOutermost();
    std::lock_guard lock(state_.mutex);
    --state_.depth;
}

void SftpCall::finishOutermost() noexcept {
    std::optional<Held> left;
    bool parked = false, shutDown = false;
    {
        std::lock_guard lock(state_.mutex);
        const bool pending = std::exchange(state_.shutdownPending, false);
        if (!state_.sftp) return;
        if (state_.epoch == epoch()) {
            shutDown = pending;
        } else if (guard_->isParked(state_.epoch)) {
            // A disconnect inside the operation parked the connection while it used the handle.
            parked = true;
            left.emplace(state_);
            state_.parkedAway = !pending;
        }
    }
    if (parked) left->freeParked();
    if (!shutDown) return;
    try {
        shutDownHandle(*this);
    } catch (...) {
        // Nothing reaches the caller of a finished operation; the handle is then left to the session.
    }
}

bool SftpCall::ready() {
    if (refused_) return failWith(TzSSHSftpErrorRefused);
    if (!sftp_) return failWith(TzSSHSftpErrorNotConnected);
    return true;
}

bool SftpCall::fail(ErrorInfo record) {
    if (error_) *error_ = record;
    std::lock_guard lock(state_.mutex);
    (level_ > 1 ? state_.nestedError : state_.lastError) = std::move(record);
    return false;
}

bool SftpCall::failRequest(long rc, const std::string& path) { return fail(requestError(raw_, sftp_, rc, path)); }

bool SftpCall::failLocal(int number, const std::string& path) {
    ErrorInfo record = core::posixError(number);
    record.userInfo["path"] = path;
    return fail(std::move(record));
}

bool SftpCall::failWith(long code, const std::string& path, std::optional<std::string> reason) {
    ErrorInfo record = core::error(code, std::nullopt, std::move(reason));
    if (!path.empty()) record.userInfo["path"] = path;
    return fail(std::move(record));
}

bool SftpCall::propagate() {
    auto record = nested();
    if (!record) return false;
    return fail(std::move(*record));
}

std::optional<ErrorInfo> SftpCall::nested() const {
    std::lock_guard lock(state_.mutex);
    return state_.nestedError;
}

ErrorInfo requestError(LIBSSH2_SESSION* raw, LIBSSH2_SFTP* sftp, long rc, const std::string& path) {
    ErrorInfo record;
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
        record = core::sftpError(sftp);
        record.failureReason = core::libssh2Message(raw, rc);
    } else {
        record = core::libssh2Error(raw, rc);
    }
    if (!path.empty()) record.userInfo["path"] = path;
    return record;
}

long lastResult(LIBSSH2_SESSION* raw) {
    return raw ? libssh2_session_last_errno(raw) : static_cast<long>(LIBSSH2_ERROR_BAD_USE);
}

void closeOpenFiles(SftpCall& call) {
    std::vector<std::weak_ptr<OpenFile>> files;
    {
        std::lock_guard lock(call.state().mutex);
        files.swap(call.state().openFiles);
    }
    for (auto& weak : files) {
        auto file = weak.lock();
        if (!file || !file->handle) continue;
        // libssh2 frees no file handle with the SFTP handle: each one is closed here.
        file->handle.close();
        file->handle.release();
    }
}

void closeExtensionChannel(SftpCall& call) {
    std::shared_ptr<ExtensionChannel> channel;
    std::optional<double> bound;
    {
        std::lock_guard lock(call.state().mutex);
        channel = std::move(call.state().extensions);
        bound = call.state().startUpTimeout;
    }
    if (channel) channel->close(call, bound);
}

void shutDownHandle(SftpCall& call) {
    core::SftpSessionHandle handle;
    {
        std::lock_guard lock(call.state().mutex);
        if (call.level() > 1) {
            if (call.state().sftp) call.state().shutdownPending = true;
            return;
        }
        handle = std::move(call.state().sftp);
    }
    if (handle) {
        // A shell keeps the session non-blocking; shutting down must not stop halfway, so it
        // runs blocking under the session lock and the shell's mode is put back afterwards.
        core::BlockingMode blocking(call.raw(), core::Mode::Blocking);
        closeOpenFiles(call);
        closeExtensionChannel(call);
        // A server that never confirms the channel's close must not hold the caller forever.
        std::optional<double> bound;
        {
            std::lock_guard lock(call.state().mutex);
            bound = call.state().startUpTimeout;
        }
        DefaultTimeout timeout(call.raw(), bound);
        handle.close();
    }
    // A shutdown that failed leaves nothing usable.
    handle.release();
}

void releaseParkedSftp(const std::vector<std::weak_ptr<TzSFTP>>& clients, core::Epoch epoch) {
    for (const auto& weak : clients) {
        auto client = weak.lock();
        if (!client) continue;
        auto& state = detail_state(*client);
        std::optional<Held> held;
        {
            std::lock_guard lock(state.mutex);
            // An operation of the client beneath (a progress callback disconnected) still uses the
            // handle: it frees it when it ends.
            if (!state.sftp || state.epoch != epoch || state.depth > 0) continue;
            held.emplace(state);
            state.parkedAway = true;
        }
        held->freeParked();
    }
}

DefaultTimeout::DefaultTimeout(LIBSSH2_SESSION* session, std::optional<double> seconds) noexcept {
    if (!session || !seconds || !(*seconds > 0)) return;
    // libssh2 takes whole milliseconds as a long; beyond that there is no bound worth keeping apart.
    const auto milliseconds =
        static_cast<long>(std::min(std::ceil(*seconds * 1000.0), static_cast<double>(LONG_MAX / 2)));
    previous_ = libssh2_session_get_timeout(session);
    if (previous_ != 0 && previous_ <= milliseconds) return;
    libssh2_session_set_timeout(session, milliseconds);
    session_ = session;
}

DefaultTimeout::~DefaultTimeout() {
    if (session_) libssh2_session_set_timeout(session_, previous_);
}

}  // namespace detail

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
    std::optional<core::SessionLock> session;
    if (owningSession) session.emplace(*owningSession);
    if (session && sftp) detail::noteSftpClient(detail_state(session->session()), weak_from_this());
    std::lock_guard lock(state_->mutex);
    // The handle it replaces is not shut down: the setter only tells the client which one to use.
    state_->sftp.release();
    state_->sftp.reset(sftp);
    state_->epoch = session ? session->epoch() : 0;
    state_->parkedAway = false;
}

bool TzSFTP::isConnected() const { return state_->connected.load(); }
void TzSFTP::setConnected(bool connected) { state_->connected = connected; }
std::uint64_t TzSFTP::bufferSize() const { return state_->bufferSize.load(); }
void TzSFTP::setBufferSize(std::uint64_t size) { state_->bufferSize = size; }

std::optional<double> TzSFTP::startUpTimeout() const {
    std::lock_guard lock(state_->mutex);
    return state_->startUpTimeout;
}

void TzSFTP::setStartUpTimeout(std::optional<double> seconds) {
    std::lock_guard lock(state_->mutex);
    state_->startUpTimeout = seconds;
}

std::optional<ErrorInfo> TzSFTP::lastError() const {
    std::lock_guard lock(state_->mutex);
    return state_->lastError;
}

bool TzSFTP::connect() {
    detail::SftpCall call(*this);
    if (call.refused()) return call.failWith(TzSSHSftpErrorRefused);
    // The outer operation goes on with the handle it has; a second one beside it is not kept.
    if (call.level() > 1)
        return call.failWith(TzSSHSftpErrorInvalidArgument, {}, "connect inside an operation of the same client");
    LIBSSH2_SESSION* raw = call.raw();
    call.setMode(core::Mode::Blocking);
    if (call.sftp()) {
        // Only the newest handle is kept: the older one is shut down rather than leaked.
        detail::shutDownHandle(call);
        state_->connected = false;
    }
    LIBSSH2_SFTP* sftp = nullptr;
    if (raw) {
        // A subsystem that ended without a word (a forced command, a missing sftp-server)
        // leaves libssh2 waiting for an answer that never comes.
        detail::DefaultTimeout bound(raw, startUpTimeout());
        sftp = libssh2_sftp_init(raw);
    }
    if (!sftp) {
        TZ_LOG_ERROR("Unable to init SFTP session");
        if (!raw) return call.failWith(TzSSHSftpErrorNotConnected);
        return call.fail(core::libssh2Error(raw, detail::lastResult(raw)));
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->sftp.reset(sftp);
        state_->epoch = call.epoch();
        state_->symlinkOrder = 0;
        state_->parkedAway = false;
    }
    detail::noteSftpClient(detail_state(call.lock()->session()), weak_from_this());
    state_->connected = true;
    state_->bufferSize = core::kDefaultBufferSize;
    return isConnected();
}

void TzSFTP::disconnect() {
    detail::SftpCall call(*this, detail::SftpCall::Mode::Shutdown);
    detail::shutDownHandle(call);
    state_->connected = false;
}

}  // namespace tzssh
