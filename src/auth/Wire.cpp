#include "auth/Wire.h"

#include <openssl/evp.h>

#include <cctype>

namespace tzssh::auth {

std::optional<SecretBytes> decodeBase64(std::string_view text) {
    SecretBytes compact;
    compact.reserve(text.size());
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(static_cast<std::uint8_t>(c));
    if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
    SecretBytes bytes(compact.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), compact.data(), static_cast<int>(compact.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the bytes that the "=" padding stands for.
    std::size_t padding = 0;
    for (auto it = compact.rbegin(); it != compact.rend() && *it == '=' && padding < 2; ++it) ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

std::optional<std::uint8_t> WireReader::byte() noexcept {
    if (at_ >= data_.size()) return std::nullopt;
    return data_[at_++];
}

std::optional<std::uint32_t> WireReader::u32() noexcept {
    auto field = bytes(4);
    if (!field) return std::nullopt;
    return (std::uint32_t{(*field)[0]} << 24) | (std::uint32_t{(*field)[1]} << 16) | (std::uint32_t{(*field)[2]} << 8) |
           (*field)[3];
}

std::optional<std::span<const std::uint8_t>> WireReader::bytes(std::size_t count) noexcept {
    if (count > data_.size() - at_) return std::nullopt;
    auto field = data_.subspan(at_, count);
    at_ += count;
    return field;
}

std::optional<std::span<const std::uint8_t>> WireReader::string() noexcept {
    const std::size_t start = at_;
    auto length = u32();
    if (!length) return std::nullopt;
    auto field = bytes(*length);
    if (!field) at_ = start;
    return field;
}

std::optional<std::string_view> WireReader::text() noexcept {
    auto field = string();
    if (!field) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(field->data()), field->size());
}

}  // namespace tzssh::auth
