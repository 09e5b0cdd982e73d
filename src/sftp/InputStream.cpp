/*
 * Serves bytes from memory, from a file path or from an already open descriptor through one stream
 * interface. A status steers each stream: opening leads to Open, AtEnd or Error, a read returns 0
 * at the end and -1 when the stream is not open, and a closed stream cannot be reopened. Moving
 * the offset can bring a stream back from its end, but not from Closed or Error. Streams over data
 * or a path must be opened before reading, while one over a valid descriptor can be read at once.
 */
#include <tzssh/InputStream.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/FileDescriptor.h"
#include "platform/Files.h"
#include "sftp/Streams.h"

namespace tzssh {

namespace detail {

void SpanInputStream::open() {
    if (status_ != NotOpen) return;
    // Empty data, or an offset set to the end before opening, starts the stream at its end.
    status_ = position_ < bytes_.size() ? Open : AtEnd;
}

bool SpanInputStream::hasBytesAvailable() const { return status_ == Open && position_ < bytes_.size(); }

std::int64_t SpanInputStream::read(std::uint8_t* buffer, std::uint64_t maxLength) {
    if (status_ == AtEnd) return 0;
    if (status_ != Open || !buffer) return -1;
    // The position never exceeds the size, so the subtraction cannot wrap. With 10 bytes, position
    // 7 and a request for 8, the count is 3 and the stream is at its end at once, without a
    // further read.
    const std::size_t count = static_cast<std::size_t>(
        std::min<std::uint64_t>({maxLength, bytes_.size() - position_, static_cast<std::uint64_t>(INT64_MAX)}));
    if (count > 0) std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    if (position_ == bytes_.size()) status_ = AtEnd;
    return static_cast<std::int64_t>(count);
}

void SpanInputStream::close() {
    if (status_ != NotOpen) status_ = Closed;
}

bool SpanInputStream::setFileCurrentOffset(std::uint64_t offset) {
    if (status_ == Closed || status_ == Error) return false;
    // An offset past the end is clamped, not refused: 50 in 10 bytes becomes 10.
    position_ = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()));
    if (status_ != NotOpen) status_ = position_ < bytes_.size() ? Open : AtEnd;
    return true;
}

namespace {

// The span stream over bytes it owns.
class DataInputStream final : public SpanInputStream {
public:
    // The view is set in the body because the base is built before data_ exists.
    explicit DataInputStream(std::vector<std::uint8_t> data) : data_(std::move(data)) { bytes_ = data_; }

private:
    std::vector<std::uint8_t> data_;
};

class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(std::string path) : path_(std::move(path)) {}
    // Over a file someone else opened: already open, nothing to open by path.
    explicit FileInputStream(core::FileDescriptor fd) : fd_(std::move(fd)), status_(fd_.valid() ? Open : Error) {}

    long streamStatus() const override { return status_; }

    void open() override {
        if (status_ != NotOpen) return;
        int fd;
        // A signal may interrupt the open, which is then simply repeated.
        do fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        fd_.reset(fd);
        status_ = fd_.valid() ? Open : Error;
    }

    bool hasBytesAvailable() const override { return status_ == Open; }

    std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) override {
        if (status_ == AtEnd) return 0;
        if (status_ != Open || !buffer) return -1;
        // POSIX does not define reads larger than SSIZE_MAX.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, SSIZE_MAX));
        const ssize_t n = platform::readSome(fd_.get(), buffer, count);
        if (n < 0) {
            status_ = Error;
            return -1;
        }
        // A read that asked for nothing says nothing about the end.
        if (n == 0 && count > 0) status_ = AtEnd;
        return n;
    }

    void close() override {
        fd_.close();
        if (status_ != NotOpen) status_ = Closed;
    }

    bool setFileCurrentOffset(std::uint64_t offset) override {
        // Without a descriptor there is nothing to move, so a path stream must be opened first.
        if (!fd_.valid() || status_ == Closed || status_ == Error) return false;
        if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
        // A pipe cannot seek: the call fails, but the status stays and reading can go on.
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return false;
        // Past the old end a read may find bytes again (the file may have grown).
        status_ = Open;
        return true;
    }

private:
    std::string path_;
    // Must stay declared before status_, whose initialiser checks this descriptor.
    core::FileDescriptor fd_;
    long status_ = NotOpen;
};

}  // namespace

std::unique_ptr<InputStream> streamOverDescriptor(core::FileDescriptor fd) {
    return std::make_unique<FileInputStream>(std::move(fd));
}

}  // namespace detail

std::unique_ptr<InputStream> InputStream::inputStreamWithData(std::vector<std::uint8_t> data) {
    return std::make_unique<detail::DataInputStream>(std::move(data));
}

std::unique_ptr<InputStream> InputStream::inputStreamWithFileAtPath(std::string path) {
    // The path is not touched until open(), so a missing file shows up there as Error.
    return std::make_unique<detail::FileInputStream>(std::move(path));
}

}  // namespace tzssh
