// TzSFTPHandle: an open remote file object, and its InputStream adapter.
#include <tzssh/TzSFTPHandle.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <tzssh/TzSFTP.h>
#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "sftp/SftpState.h"

namespace tzssh {

namespace {

using detail::OpenFile;
using detail::SftpCall;

// libssh2 1.10 queues a request for every 30000 bytes it is given at once and keeps the read
// requests of up to four times the buffer in flight: a few MiB per call keep the pipe full
// without queuing a whole large buffer.
constexpr std::size_t kLargestCall = 4 * 1024 * 1024;

// The file's libssh2 handle when requests may go out on it; else the failure is recorded.
LIBSSH2_SFTP_HANDLE* usable(SftpCall& call, OpenFile& file, const std::string& path) {
    if (!call.ready()) return nullptr;
    if (!file.handle || file.owner != call.sftp() || file.epoch != call.epoch()) {
        file.abandon();
        call.failWith(TzSSHSftpErrorNotConnected, path, "the file is closed");
        return nullptr;
    }
    return file.handle.get();
}

std::optional<double> stallBound(SftpCall& call) {
    std::lock_guard lock(call.state().mutex);
    return call.state().startUpTimeout;
}

// Writes every byte. A blocking write that comes back with 0 took nothing yet (a small channel
// window, as dropbear's): the socket is waited on and the write tried again, until `stall`
// seconds pass without progress.
bool writeFully(SftpCall& call, LIBSSH2_SFTP_HANDLE* handle, const std::uint8_t* bytes, std::size_t count,
                const std::string& path) {
    const auto bound = stallBound(call);
    auto lastProgress = std::chrono::steady_clock::now();
    while (count > 0) {
        const ssize_t n = libssh2_sftp_write(handle, reinterpret_cast<const char*>(bytes), std::min(count, kLargestCall));
        if (n < 0) return call.failRequest(n, path);
        if (n == 0) {
            const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastProgress).count();
            if (bound && waited >= *bound) return call.fail(core::libssh2Error(call.raw(), LIBSSH2_ERROR_TIMEOUT));
            // The lock stays: another request between two parts of this write would mix replies.
            core::waitForTransport(call.raw(), call.lock() ? call.lock()->socket() : -1, 100);
            continue;
        }
        const auto written = std::min(static_cast<std::size_t>(n), count);
        bytes += written;
        count -= written;
        lastProgress = std::chrono::steady_clock::now();
    }
    return true;
}

}  // namespace

TzSFTPHandle::TzSFTPHandle(std::shared_ptr<TzSFTP> sftp, std::string path, std::shared_ptr<OpenFile> file)
    : sftp_(std::move(sftp)), path_(std::move(path)), file_(std::move(file)) {}

std::unique_ptr<TzSFTPHandle> TzSFTPHandle::open(std::shared_ptr<TzSFTP> sftp, const std::string& path,
                                                 std::uint64_t flags, std::uint32_t mode, ErrorInfo* error) {
    if (!sftp) {
        if (error) *error = core::error(TzSSHSftpErrorInvalidArgument, std::nullopt, "no SFTP client");
        return nullptr;
    }
    SftpCall call(*sftp, SftpCall::Mode::Operation, error);
    if (!call.ready()) return nullptr;
    core::SftpFileHandle handle(sftp->openFileAtPath(path, flags, mode));
    if (!handle) {
        call.propagate();
        return nullptr;
    }
    auto file = std::make_shared<OpenFile>();
    file->handle = std::move(handle);
    file->owner = call.sftp();
    file->epoch = call.epoch();
    {
        std::lock_guard lock(call.state().mutex);
        auto& files = call.state().openFiles;
        std::erase_if(files, [](const auto& weak) { return weak.expired(); });
        files.push_back(file);
    }
    return std::unique_ptr<TzSFTPHandle>(new TzSFTPHandle(std::move(sftp), path, std::move(file)));
}

TzSFTPHandle::~TzSFTPHandle() {
    if (!file_->handle) return;
    try {
        // A close must finish even while a shell keeps the session non-blocking.
        SftpCall call(*sftp_, SftpCall::Mode::Shutdown);
        if (!file_->handle || !call.lock() || !call.lock()->isCurrent(file_->epoch) || file_->owner != call.sftp()) {
            file_->abandon();
            return;
        }
        core::BlockingMode blocking(call.raw(), core::Mode::Blocking);
        if (file_->handle.close() < 0) TZ_LOG_WARN("Failed to close remote file ", path_);
        file_->handle.release();
    } catch (...) {
        // A destructor reports nothing; the handle is left to the SFTP handle's shutdown.
    }
}

const std::string& TzSFTPHandle::path() const { return path_; }

bool TzSFTPHandle::isOpen() const {
    auto session = sftp_->session();
    if (!session) return false;
    core::SessionLock lock(*session);
    return file_->handle && lock.isCurrent(file_->epoch);
}

std::optional<std::uint64_t> TzSFTPHandle::read(std::uint8_t* buffer, std::uint64_t length, ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return std::nullopt;
    std::uint64_t got = 0;
    std::optional<std::uint64_t> result;
    for (;;) {
        if (got == length) {
            result = got;
            break;
        }
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(length - got, kLargestCall));
        const ssize_t n = libssh2_sftp_read(handle, reinterpret_cast<char*>(buffer + got), ask);
        if (n < 0) {
            call.failRequest(n, path_);
            break;
        }
        if (n == 0) {
            result = got;
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    file_->lastPosition = libssh2_sftp_tell64(handle);
    return result;
}

std::optional<std::vector<std::uint8_t>> TzSFTPHandle::read(std::uint64_t length, ErrorInfo* error) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
        ErrorInfo record = core::posixError(ENOMEM);
        if (error) *error = record;
        return std::nullopt;
    }
    auto count = read(bytes.data(), length, error);
    if (!count) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(*count));
    return bytes;
}

bool TzSFTPHandle::write(std::span<const std::uint8_t> bytes, ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    const bool written = writeFully(call, handle, bytes.data(), bytes.size(), path_);
    file_->lastPosition = libssh2_sftp_tell64(handle);
    return written;
}

void TzSFTPHandle::seek(std::uint64_t offset) {
    auto session = sftp_->session();
    if (!session) return;
    core::SessionLock lock(*session);
    file_->lastPosition = offset;
    if (!file_->handle) return;
    if (!lock.isCurrent(file_->epoch)) {
        file_->abandon();
        return;
    }
    // No request: libssh2 only drops the replies it read ahead.
    libssh2_sftp_seek64(file_->handle.get(), offset);
}

std::uint64_t TzSFTPHandle::tell() const {
    auto session = sftp_->session();
    if (!session) return file_->lastPosition;
    core::SessionLock lock(*session);
    if (file_->handle && lock.isCurrent(file_->epoch)) file_->lastPosition = libssh2_sftp_tell64(file_->handle.get());
    return file_->lastPosition;
}

std::optional<TzSFTPFile> TzSFTPHandle::stat(ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return std::nullopt;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (const int rc = libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_STAT); rc != 0) {
        call.failRequest(rc, path_);
        return std::nullopt;
    }
    TzSFTPFile file(platform::lastPathComponent(path_));
    file.populateValuesFromSFTPAttributes(attributes);
    return file;
}

bool TzSFTPHandle::truncate(std::uint64_t size, ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = size;
    const int rc = libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_SETSTAT);
    return rc == 0 || call.failRequest(rc, path_);
}

bool TzSFTPHandle::fsync(ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    const int rc = libssh2_sftp_fsync(handle);
    return rc == 0 || call.failRequest(rc, path_);
}

bool TzSFTPHandle::close(ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    if (!file_->handle) return true;
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    file_->lastPosition = libssh2_sftp_tell64(handle);
    const int rc = file_->handle.close();
    // A close libssh2 did not finish leaves nothing usable either.
    file_->handle.release();
    return rc == 0 || call.failRequest(rc, path_);
}

namespace {

// An InputStream over a TzSFTPHandle's reads, from its current position.
class HandleInputStream final : public InputStream {
public:
    explicit HandleInputStream(TzSFTPHandle& handle) : handle_(handle) {}

    long streamStatus() const override { return status_; }
    void open() override {
        if (status_ == NotOpen) status_ = handle_.isOpen() ? Open : Error;
    }
    bool hasBytesAvailable() const override { return status_ == Open; }
    std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) override {
        if (status_ == AtEnd) return 0;
        if (status_ != Open || !buffer) return -1;
        auto n = handle_.read(buffer, std::min<std::uint64_t>(maxLength, INT64_MAX));
        if (!n) {
            status_ = Error;
            return -1;
        }
        if (*n == 0 && maxLength > 0) status_ = AtEnd;
        return static_cast<std::int64_t>(*n);
    }
    void close() override {
        if (status_ != NotOpen) status_ = Closed;
    }
    bool setFileCurrentOffset(std::uint64_t offset) override {
        if (status_ == Closed || status_ == Error || !handle_.isOpen()) return false;
        handle_.seek(offset);
        if (status_ == AtEnd) status_ = Open;
        return true;
    }

private:
    TzSFTPHandle& handle_;
    long status_ = NotOpen;
};

}  // namespace

std::unique_ptr<InputStream> TzSFTPHandle::inputStream() { return std::make_unique<HandleInputStream>(*this); }

}  // namespace tzssh
