#pragma once

// The one base64 codec of the library (OpenSSL's block functions underneath).

#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tzssh::platform {

/// The base64 text of the bytes, with "=" padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);

struct Base64Rules {
    /// White space anywhere is passed over (armoured key texts).
    bool ignoreWhiteSpace = false;
    /// Only the text that encoding the bytes gives back counts (known-hosts salts: OpenSSH
    /// compares them as text).
    bool canonicalOnly = false;
};

/// Decodes `compact` (no white space, a multiple of 4 long) into `out`, which has room for
/// compact.size() / 4 * 3 bytes; the byte count, or -1 when it is no base64.
long base64DecodeBlock(std::span<const std::uint8_t> compact, std::uint8_t* out) noexcept;

/// The bytes of a base64 text, in a container of the caller's choice (one that wipes itself
/// for key material); nullopt for an empty text or one that is no base64.
template <class Bytes>
std::optional<Bytes> base64Decode(std::string_view text, Base64Rules rules = {}) {
    Bytes compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (rules.ignoreWhiteSpace && std::isspace(static_cast<unsigned char>(c))) continue;
        compact.push_back(static_cast<typename Bytes::value_type>(c));
    }
    if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
    const std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size());
    Bytes bytes(compact.size() / 4 * 3, typename Bytes::value_type{});
    const long length = base64DecodeBlock(input, reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (length < 0) return std::nullopt;
    // The block decoder counts the bytes that the "=" padding stands for.
    std::size_t padding = 0;
    for (auto it = input.rbegin(); it != input.rend() && *it == '=' && padding < 2; ++it) ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    if (rules.canonicalOnly) {
        const std::string again =
            base64Encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        if (std::string_view(reinterpret_cast<const char*>(input.data()), input.size()) != again) return std::nullopt;
    }
    return bytes;
}

}  // namespace tzssh::platform
