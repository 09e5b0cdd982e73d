// TzSFTPStreamBuffer: std::istream and std::ostream over a TzSFTPHandle.
#include <tzssh/TzSFTPHandle.h>

#include <algorithm>
#include <cstring>

namespace tzssh {

namespace {

std::uint8_t* bytes(char* p) { return reinterpret_cast<std::uint8_t*>(p); }
const std::uint8_t* bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

// A size of 0 becomes 1, so overflow() has a slot to store into after a flush and underflow()
// never asks for zero bytes, whose result it would take for the end of the file.
TzSFTPStreamBuffer::TzSFTPStreamBuffer(TzSFTPHandle& handle, std::size_t bufferSize)
    : handle_(handle), buffer_(std::max<std::size_t>(bufferSize, 1)) {}

// The result is dropped here, so a caller that must know whether the last bytes went out flushes
// the stream first.
TzSFTPStreamBuffer::~TzSFTPStreamBuffer() { flushWrites(); }

bool TzSFTPStreamBuffer::flushWrites() {
    if (!pbase()) return true;
    const auto count = static_cast<std::size_t>(pptr() - pbase());
    ErrorInfo error;
    const bool written = count == 0 || handle_.write(std::span(bytes(pbase()), count), &error);
    // The put area is emptied whether or not the write succeeded: a failed block is not kept for
    // another try.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (!written) lastError_ = std::move(error);
    return written;
}

// Moves the handle back to where the reader stands, since it has run ahead by the unread bytes.
// With 100 bytes fetched from offset 0 and 30 consumed, tell() is 100 and unread 70, so the handle
// returns to 30.
void TzSFTPStreamBuffer::dropReadAhead() {
    if (!eback()) return;
    const auto unread = static_cast<std::uint64_t>(egptr() - gptr());
    if (unread > 0) handle_.seek(handle_.tell() - unread);
    setg(nullptr, nullptr, nullptr);
}

TzSFTPStreamBuffer::int_type TzSFTPStreamBuffer::underflow() {
    if (gptr() && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!flushWrites()) return traits_type::eof();
    // Reads and writes share buffer_. Without a put area the next write has to enter overflow() or
    // xsputn(), which drop the read-ahead before storing anything.
    setp(nullptr, nullptr);
    ErrorInfo error;
    auto n = handle_.read(bytes(buffer_.data()), buffer_.size(), &error);
    if (!n) lastError_ = std::move(error);
    // End of file and a failed read both give eof; only the failure sets lastError_.
    if (!n || *n == 0) {
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
    return traits_type::to_int_type(*gptr());
}

TzSFTPStreamBuffer::int_type TzSFTPStreamBuffer::overflow(int_type c) {
    dropReadAhead();
    if (!pbase()) setp(buffer_.data(), buffer_.data() + buffer_.size());
    else if (pptr() == epptr() && !flushWrites()) return traits_type::eof();
    // Called with eof there is nothing to store; the result still has to differ from eof, which
    // would mean failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int TzSFTPStreamBuffer::sync() {
    if (!flushWrites()) return -1;
    dropReadAhead();
    return 0;
}

std::streamsize TzSFTPStreamBuffer::xsgetn(char_type* s, std::streamsize count) {
    std::streamsize done = 0;
    if (gptr() && gptr() < egptr()) {
        done = std::min<std::streamsize>(count, egptr() - gptr());
        std::memcpy(s, gptr(), static_cast<std::size_t>(done));
        gbump(static_cast<int>(done));
    }
    const std::streamsize left = count - done;
    if (left <= 0) return done;
    // The base class copies through underflow(). With a 4096-byte buffer holding 100 unread bytes,
    // a request for 5000 takes those 100 and reads the other 4900 directly.
    if (static_cast<std::size_t>(left) < buffer_.size()) return done + std::streambuf::xsgetn(s + done, left);
    // A large read goes straight to the handle, whose requests are kept in flight together.
    if (!flushWrites()) return done;
    setp(nullptr, nullptr);
    ErrorInfo error;
    auto n = handle_.read(bytes(s + done), static_cast<std::uint64_t>(left), &error);
    if (!n) {
        lastError_ = std::move(error);
        return done;
    }
    return done + static_cast<std::streamsize>(*n);
}

std::streamsize TzSFTPStreamBuffer::xsputn(const char_type* s, std::streamsize count) {
    dropReadAhead();
    if (count <= 0) return 0;
    if (static_cast<std::size_t>(count) < buffer_.size()) return std::streambuf::xsputn(s, count);
    // Earlier small writes are still buffered and must reach the handle before this block does.
    if (!flushWrites()) return 0;
    ErrorInfo error;
    if (!handle_.write(std::span(bytes(s), static_cast<std::size_t>(count)), &error)) {
        lastError_ = std::move(error);
        return 0;
    }
    return count;
}

TzSFTPStreamBuffer::pos_type TzSFTPStreamBuffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                         std::ios_base::openmode) {
    const pos_type failed(off_type(-1));
    if (!flushWrites()) return failed;
    // Must precede tell() below, so that an offset from the current position counts from the
    // reader's place, not from the end of the read-ahead. Even a pure position query therefore
    // empties both areas.
    dropReadAhead();
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = static_cast<off_type>(handle_.tell());
    } else if (direction == std::ios_base::end) {
        ErrorInfo error;
        auto info = handle_.stat(&error);
        if (!info || !info->fileSize()) {
            lastError_ = std::move(error);
            return failed;
        }
        base = static_cast<off_type>(*info->fileSize());
    }
    const off_type target = base + offset;
    if (target < 0) return failed;
    handle_.seek(static_cast<std::uint64_t>(target));
    return pos_type(target);
}

TzSFTPStreamBuffer::pos_type TzSFTPStreamBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace tzssh
