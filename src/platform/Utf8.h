#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tzssh::platform {

/// One pass over `bytes`: whether they are valid UTF-8 so far, and how many leading bytes form
/// complete characters (an unfinished but valid start at the end is left out).
struct Utf8Scan {
    bool valid;
    std::size_t complete;
};
Utf8Scan scanUtf8(std::string_view bytes) noexcept;

/// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes) noexcept;
/// Number of leading bytes that form complete characters; an incomplete but so far valid
/// sequence at the end is left out, so it can be completed by the next chunk.
std::size_t completeUtf8Prefix(std::string_view bytes) noexcept;
/// The bytes as text when they are valid UTF-8.
std::optional<std::string> decodeUtf8(std::string_view bytes);
inline std::optional<std::string> decodeUtf8(const void* data, std::size_t size) {
    return decodeUtf8(std::string_view(static_cast<const char*>(data), size));
}

}  // namespace tzssh::platform
