/*
 * Speaks just enough SFTP version 3 by hand, on a channel of its own, to send extended requests
 * and read their status replies. open() starts the subsystem and trades the init and version
 * packets; request() then frames one packet, sends it and waits for its answer, so a single
 * request is outstanding at a time. Errors are recorded on the SftpCall passed in, and the caller
 * sees a null or empty result. After a broken exchange the position in the stream is unknown, so
 * the caller must close the channel and open another. An epoch taken at opening tells close()
 * whether the session is still the same.
 */
#include "sftp/ExtensionChannel.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <tzssh/ErrorCodes.h>

#include "core/Errors.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Utf8.h"
#include "sftp/SftpState.h"

namespace tzssh::detail {

namespace {

// Packet types: 1 and 200 are sent, 2 and 101 are the answers accepted to them.
constexpr std::uint8_t kInit = 1, kVersion = 2, kStatus = 101, kExtended = 200;
// As libssh2 and OpenSSH's server: no SFTP packet is larger.
constexpr std::uint32_t kLargestPacket = 256 * 1024;

// Most significant byte first, as SFTP wants: 3 becomes 0, 0, 0, 3.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length goes in front and no terminator follows: "ab" becomes 0, 0, 0, 2, 'a', 'b'.
void putString(std::vector<std::uint8_t>& out, std::string_view text) {
    putU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Reads the packet's fields from the front; every read checks what is left.
class Reader {
public:
    // Keeps a reference, so the packet must outlive the reader.
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::optional<std::uint8_t> byte() {
        if (at_ >= bytes_.size()) return std::nullopt;
        return bytes_[at_++];
    }
    std::optional<std::uint32_t> u32() {
        // at_ advances only after a check and never passes the size, so this unsigned subtraction
        // cannot wrap.
        if (bytes_.size() - at_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[at_++];
        return value;
    }
    std::optional<std::string> string() {
        auto size = u32();
        // The length comes from the server: one that claims 10 bytes with 6 left yields nullopt
        // instead of a read past the end.
        if (!size || bytes_.size() - at_ < *size) return std::nullopt;
        std::string text(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
                         bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + *size));
        at_ += *size;
        return text;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

std::vector<std::uint8_t> framed(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> packet;
    // The length counts the type byte and the payload but not its own four bytes. The init packet,
    // with a payload of 4, announces 5 and is 9 bytes long.
    putU32(packet, static_cast<std::uint32_t>(payload.size() + 1));
    packet.push_back(type);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

bool badReply(SftpCall& call, const std::string& path, const char* what) {
    return call.failWith(TzSSHSftpErrorBadReply, path, what);
}

}  // namespace

ExtensionChannel::~ExtensionChannel() {
    // Freed only by close(), under the session lock; otherwise the session's handle frees it.
    channel_.release();
}

std::shared_ptr<ExtensionChannel> ExtensionChannel::open(SftpCall& call, std::optional<double> bound) {
    LIBSSH2_SESSION* raw = call.raw();
    if (!raw) {
        call.failWith(TzSSHSftpErrorNotConnected);
        return nullptr;
    }
    DefaultTimeout timeout(raw, bound);
    std::shared_ptr<ExtensionChannel> channel(new ExtensionChannel());
    // Set before any step that can end in close(), which compares it with the session's current
    // epoch.
    channel->epoch_ = call.epoch();
    channel->channel_.reset(libssh2_channel_open_session(raw));
    if (!channel->channel_) {
        call.fail(core::libssh2Error(raw, lastResult(raw)));
        return nullptr;
    }
    LIBSSH2_CHANNEL* ch = channel->channel_.get();
    // Nothing reads the subsystem's standard error: let libssh2 drop it rather than queue it.
    libssh2_channel_handle_extended_data2(ch, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    if (const int rc = libssh2_channel_subsystem(ch, "sftp"); rc != 0) {
        // Recorded before close(), whose own libssh2 calls could replace the session's last error.
        call.fail(core::libssh2Error(raw, rc));
        channel->close(call, bound);
        return nullptr;
    }
    std::vector<std::uint8_t> version;
    putU32(version, 3);
    // A failed send skips the read, which would wait for an answer to a packet never fully sent.
    // Either one has recorded its error.
    auto reply = channel->send(call, framed(kInit, version)) ? channel->receive(call) : std::nullopt;
    if (!reply) {
        channel->close(call, bound);
        return nullptr;
    }
    Reader in(*reply);
    // An empty optional compares unequal, so a missing type byte fails too. The list of extensions
    // that may follow stays unread in this packet and does not disturb the next one.
    if (in.byte() != kVersion || !in.u32()) {
        badReply(call, {}, "no version packet");
        channel->close(call, bound);
        return nullptr;
    }
    return channel;
}

std::optional<unsigned long> ExtensionChannel::request(SftpCall& call, std::string_view name,
                                                       std::initializer_list<std::string_view> arguments,
                                                       const std::string& path) {
    const std::uint32_t id = nextId_++;
    std::vector<std::uint8_t> payload;
    putU32(payload, id);
    putString(payload, name);
    for (auto argument : arguments) putString(payload, argument);
    // The 5 is the length field and the type byte: a payload of 262139 bytes just fits, 262140 is
    // refused. The test comes before sending, so nothing partial reaches the server.
    if (payload.size() + 5 > kLargestPacket) {
        call.failWith(TzSSHSftpErrorInvalidArgument, path, "path too long");
        return std::nullopt;
    }
    if (!send(call, framed(kExtended, payload))) return std::nullopt;
    auto reply = receive(call);
    if (!reply) return std::nullopt;
    Reader in(*reply);
    const auto type = in.byte();
    const auto replyId = in.u32();
    const auto status = in.u32();
    // With one request outstanding, another id means the stream is out of step. Fields cut off by
    // a short packet are empty optionals and fail here as well.
    if (type != kStatus || replyId != id || !status) {
        badReply(call, path, "no status for the request");
        return std::nullopt;
    }
    // A refusal is recorded as an error yet still returned as a status, because the exchange
    // itself was whole and the channel can go on.
    if (*status != LIBSSH2_FX_OK) {
        ErrorInfo record = core::sftpError(static_cast<unsigned long>(*status));
        // The server's own words, when they are text.
        if (auto message = in.string(); message && !message->empty())
            record.failureReason = platform::decodeUtf8(*message);
        record.userInfo["path"] = path;
        call.fail(std::move(record));
    }
    return *status;
}

void ExtensionChannel::close(SftpCall& call, std::optional<double> bound) {
    if (!channel_) return;
    // After a reconnect the channel belongs to a session that is gone, so libssh2 must not be
    // called on it.
    if (!call.lock() || !call.lock()->isCurrent(epoch_)) {
        abandon();
        return;
    }
    DefaultTimeout timeout(call.raw(), bound);
    // Makes the close wait for its completion instead of returning EAGAIN half done; the timeout
    // above limits that wait.
    core::BlockingMode blocking(call.raw(), core::Mode::Blocking);
    channel_.close();
    channel_.release();
}

bool ExtensionChannel::send(SftpCall& call, const std::vector<std::uint8_t>& packet) {
    std::size_t sent = 0;
    while (sent < packet.size()) {
        // A write may take only part of the packet, so the loop goes on from there. It counts on a
        // blocking session: EAGAIN would be treated as a failure.
        const ssize_t n = libssh2_channel_write(channel_.get(), reinterpret_cast<const char*>(packet.data() + sent),
                                                packet.size() - sent);
        if (n < 0) return call.fail(core::libssh2Error(call.raw(), n));
        // A blocking write that moved nothing would spin: the channel is as good as gone.
        if (n == 0) return call.fail(core::libssh2Error(call.raw(), LIBSSH2_ERROR_CHANNEL_CLOSED));
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> ExtensionChannel::receive(SftpCall& call) {
    auto readExactly = [&](std::uint8_t* into, std::size_t count) {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = libssh2_channel_read(channel_.get(), reinterpret_cast<char*>(into + got), count - got);
            if (n < 0) return call.fail(core::libssh2Error(call.raw(), n));
            // On a blocking channel 0 means the server has ended its output, so the missing bytes
            // will not come.
            if (n == 0) return call.fail(core::libssh2Error(call.raw(), LIBSSH2_ERROR_CHANNEL_CLOSED));
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::uint8_t header[4];
    if (!readExactly(header, sizeof header)) return std::nullopt;
    // Each byte is widened before its shift, since a plain int could overflow at 24 bits. 0, 0, 1,
    // 4 gives 260.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    // Checked before the allocation, so a bad length cannot ask for more than 256 KiB. Zero is
    // refused because even the shortest packet has a type byte.
    if (length == 0 || length > kLargestPacket) {
        badReply(call, {}, "packet length out of bounds");
        return std::nullopt;
    }
    // Holds the type byte and what follows, without the length, which is where Reader expects to
    // start.
    std::vector<std::uint8_t> packet(length);
    if (!readExactly(packet.data(), packet.size())) return std::nullopt;
    return packet;
}

}  // namespace tzssh::detail
