#include "auth/Wire.h"

namespace tzssh::auth {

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
