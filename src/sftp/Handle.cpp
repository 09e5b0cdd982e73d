// TzSFTPHandle: an open remote file object, and its InputStream adapter.
#include <tzssh/TzSFTPHandle.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <tzssh/TzSFTP.h>
#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "sftp/Pipeline.h"
#include "sftp/SftpState.h"

namespace tzssh {

namespace {

using detail::OpenFile;
using detail::SftpCall;

// The file's libssh2 handle when requests may go out on it; else the failure is recorded.
LIBSSH2_SFTP_HANDLE* usable(SftpCall& call, OpenFile& file, const std::string& path) {
    if (!call.ready()) return nullptr;
    // Both the owner and the epoch must match: a later SFTP session could get the same address as
    // an old one, and the epoch tells them apart. An empty handle, as after close(), takes the
    // same path and is reported as a closed file.
    if (!file.handle || file.owner != call.sftp() || file.epoch != call.epoch()) {
        file.abandon();
        call.failWith(TzSSHSftpErrorNotConnected, path, "the file is closed");
        return nullptr;
    }
    return file.handle.get();
}

// The unit the writer counts its acknowledgements in: libssh2's own request size is 30000.
constexpr std::uint64_t kChunk = 256 * 1024;

}  // namespace

TzSFTPHandle::TzSFTPHandle(std::shared_ptr<TzSFTP> sftp, std::string path, std::shared_ptr<OpenFile> file)
    : sftp_(std::move(sftp)), path_(std::move(path)), file_(std::move(file)) {}

std::unique_ptr<TzSFTPHandle> TzSFTPHandle::open(std::shared_ptr<TzSFTP> sftp, const std::string& path,
                                                 std::uint64_t flags, std::uint32_t mode, ErrorInfo* error) {
    // There is no client to build a call on yet, so this failure goes straight into the caller's
    // record.
    if (!sftp) {
        if (error) *error = core::error(TzSSHSftpErrorInvalidArgument, std::nullopt, "no SFTP client");
        return nullptr;
    }
    SftpCall call(*sftp, SftpCall::Mode::Operation, error);
    if (!call.ready()) return nullptr;
    core::SftpFileHandle handle(sftp->openFileAtPath(path, flags, mode));
    if (!handle) {
        // openFileAtPath records its failure on a call of its own, nested in this one. Propagating
        // it is what brings the reason to `error`.
        call.propagate();
        return nullptr;
    }
    auto file = std::make_shared<OpenFile>();
    file->handle = std::move(handle);
    // usable() compares these two with the current call before each request, so they must describe
    // the session that opened the handle.
    file->owner = call.sftp();
    file->epoch = call.epoch();
    {
        std::lock_guard lock(call.state().mutex);
        auto& files = call.state().openFiles;
        // The list holds weak references, so it keeps no file alive. Dropping the dead ones at
        // each open stops it from growing: with three files opened and two destroyed since, the
        // next open leaves two entries.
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
        // The handle is looked at again because a disconnect may have freed it since the first
        // check. One from an earlier connection must not be closed on the current one.
        if (!file_->handle || !call.lock() || !call.lock()->isCurrent(file_->epoch) || file_->owner != call.sftp()) {
            file_->abandon();
            return;
        }
        core::BlockingMode blocking(call.raw(), core::Mode::Blocking);
        if (file_->handle.close() < 0) TZ_LOG_WARN("Failed to close remote file ", detail::fromPeer(path_));
        // The pointer is dropped whatever the close returned, so that nothing tries to close it
        // again.
        file_->handle.release();
    } catch (...) {
        // A destructor reports nothing; the handle is left to the SFTP handle's shutdown.
    }
}

const std::string& TzSFTPHandle::path() const { return path_; }

// A local check that sends nothing: true means the handle belongs to the current connection, not
// that the next request will succeed.
bool TzSFTPHandle::isOpen() const {
    auto session = sftp_->session();
    if (!session) return false;
    core::SessionLock lock(*session);
    return file_->handle && lock.isCurrent(file_->epoch);
}

// Reads until `length` bytes have arrived or the file ends, so a count below `length` means the
// end was reached. On failure the result is empty even if part of the buffer was already filled.
std::optional<std::uint64_t> TzSFTPHandle::read(std::uint8_t* buffer, std::uint64_t length, ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return std::nullopt;
    // The transfers' reader: a window of requests in flight, none asked beyond `length`.
    sftp::Reader reader(call.link(), handle);
    reader.setEnd(length);
    std::uint64_t got = 0;
    std::optional<std::uint64_t> result;
    for (;;) {
        // Only a zero or negative count leaves the loop, even once the buffer is full. With a
        // length of 100 and counts of 60 and 40, a third call is made with room for 0 bytes, and
        // its 0 ends the loop with 100.
        const ssize_t n = reader.read(buffer + got, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                            length - got, std::numeric_limits<std::size_t>::max())));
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
    // Noted after failures too, so that tell() can still answer once the handle is gone.
    file_->lastPosition = libssh2_sftp_tell64(handle);
    return result;
}

std::optional<std::vector<std::uint8_t>> TzSFTPHandle::read(std::uint64_t length, ErrorInfo* error) {
    std::vector<std::uint8_t> bytes;
    try {
        // The whole length is allocated before anything is read: asking for 1 MiB of a 10-byte
        // file takes 1 MiB first, then shrinks the size to 10.
        bytes.resize(static_cast<std::size_t>(length));
    } catch (const std::exception&) {
        // Both a length beyond what a vector can hold and a lack of memory end up here, before any
        // request is sent.
        ErrorInfo record = core::posixError(ENOMEM);
        if (error) *error = record;
        return std::nullopt;
    }
    auto count = read(bytes.data(), length, error);
    if (!count) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(*count));
    return bytes;
}

// True means that all bytes were written and flushed. After false, some of them may already be in
// the remote file.
bool TzSFTPHandle::write(std::span<const std::uint8_t> bytes, ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    // Tested after usable(), so an empty write to a closed file still fails.
    if (bytes.empty()) return true;
    // libssh2 keeps a handle's read-ahead and write-ahead in one list: a seek to where the
    // reader stands drops what an earlier read asked ahead.
    libssh2_sftp_seek64(handle, libssh2_sftp_tell64(handle));
    // The transfers' writer, its staging area no larger than this write.
    const std::uint64_t size = bytes.size();
    // A write of 10000 bytes stages 10000, while one of 1 MiB stages kChunk, 262144 bytes, at a
    // time.
    sftp::Writer writer(call.link(), static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk)),
                        std::min(size, sftp::kWriteWindowLimit));
    if (!writer.usable()) return call.failLocal(ENOMEM, path_);
    writer.attach(handle);
    const bool written = writer.write(bytes) && writer.flush();
    // The writer can fail without a code of its own. Zero would read as success, so a send error
    // stands in for it.
    if (!written) call.failRequest(writer.failure() != 0 ? writer.failure() : LIBSSH2_ERROR_SOCKET_SEND, path_);
    file_->lastPosition = libssh2_sftp_tell64(handle);
    return written;
}

void TzSFTPHandle::seek(std::uint64_t offset) {
    auto session = sftp_->session();
    if (!session) return;
    core::SessionLock lock(*session);
    // Kept even when the file is closed, so tell() returns the offset asked for last.
    file_->lastPosition = offset;
    if (!file_->handle) return;
    if (!lock.isCurrent(file_->epoch)) {
        file_->abandon();
        return;
    }
    // No request: libssh2 only drops the replies it read ahead.
    libssh2_sftp_seek64(file_->handle.get(), offset);
}

// Asks libssh2 while the handle is current and otherwise returns the last position noted, so it
// also works after close() or a lost connection.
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
    // The attributes come from the open handle, but the name comes from the path given at opening,
    // even if the file was renamed since.
    TzSFTPFile file(platform::lastPathComponent(path_));
    file.populateValuesFromSFTPAttributes(attributes);
    return file;
}

bool TzSFTPHandle::truncate(std::uint64_t size, ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    // The flag marks the size as the only attribute sent, so permissions, owner and times are not
    // part of the request.
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = size;
    const int rc = libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_SETSTAT);
    return rc == 0 || call.failRequest(rc, path_);
}

// libssh2 sends this as an OpenSSH extension, so a server without it makes the call fail although
// earlier writes stand.
bool TzSFTPHandle::fsync(ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    const int rc = libssh2_sftp_fsync(handle);
    return rc == 0 || call.failRequest(rc, path_);
}

bool TzSFTPHandle::close(ErrorInfo* error) {
    SftpCall call(*sftp_, SftpCall::Mode::Operation, error);
    // Closing twice is no error. This must come before usable(), which would report the missing
    // handle as a failure.
    if (!file_->handle) return true;
    LIBSSH2_SFTP_HANDLE* handle = usable(call, *file_, path_);
    if (!handle) return false;
    // Taken before the close, since libssh2 can only tell the position of a live handle.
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
    // Only a reference is kept, so the handle must outlive the stream. Reads move the handle's own
    // position, which direct reads and other streams over it share.
    explicit HandleInputStream(TzSFTPHandle& handle) : handle_(handle) {}

    long streamStatus() const override { return status_; }
    void open() override {
        // Only a stream that was not opened yet changes here; a closed or failed one stays as it
        // is.
        if (status_ == NotOpen) status_ = handle_.isOpen() ? Open : Error;
    }
    bool hasBytesAvailable() const override { return status_ == Open; }
    std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) override {
        if (status_ == AtEnd) return 0;
        if (status_ != Open || !buffer) return -1;
        // The cap keeps the count within the signed return type.
        auto n = handle_.read(buffer, std::min<std::uint64_t>(maxLength, INT64_MAX));
        if (!n) {
            status_ = Error;
            return -1;
        }
        // The end shows only on a read that returns nothing: with 10 bytes left, a read of 100
        // returns 10 and leaves the stream open, and the next one returns 0 and ends it. A request
        // for 0 bytes proves nothing.
        if (*n == 0 && maxLength > 0) status_ = AtEnd;
        return static_cast<std::int64_t>(*n);
    }
    void close() override {
        // The remote file stays open; closing it is up to the handle.
        if (status_ != NotOpen) status_ = Closed;
    }
    bool setFileCurrentOffset(std::uint64_t offset) override {
        if (status_ == Closed || status_ == Error || !handle_.isOpen()) return false;
        handle_.seek(offset);
        // Open again even if the new offset is at the end, which the next read will find out.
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
