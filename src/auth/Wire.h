#pragma once

// The SSH wire encoding (uint32, string, mpint) that key blobs, key files and the agent
// protocol share.

#include <openssl/bn.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "auth/Secret.h"

namespace tzssh::auth {

/// Reads fields from a buffer it does not own; every read fails (nullopt) rather than run past
/// the end, and a failed read leaves the position unchanged.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}
    std::optional<std::uint8_t> byte() noexcept;
    std::optional<std::uint32_t> u32() noexcept;
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) noexcept;
    /// A uint32 length and that many bytes; the result points into the buffer.
    std::optional<std::span<const std::uint8_t>> string() noexcept;
    std::optional<std::string_view> text() noexcept;
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(at_); }
    bool atEnd() const noexcept { return at_ == data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

template <class Buffer>
void putU32(Buffer& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

template <class Buffer>
void putString(Buffer& out, std::span<const std::uint8_t> bytes) {
    putU32(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class Buffer>
void putString(Buffer& out, std::string_view text) {
    putString(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// A non-negative number as an mpint: big-endian, with a zero byte before a set top bit.
template <class Buffer>
void putMpint(Buffer& out, const BIGNUM* number) {
    const int size = BN_num_bytes(number);
    const bool pad = size > 0 && BN_is_bit_set(number, size * 8 - 1);
    putU32(out, static_cast<std::uint32_t>(size + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(size));
    BN_bn2bin(number, out.data() + start);
}

}  // namespace tzssh::auth
