#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tzssh::platform {

/// The character that starts at byte `i`: its length in bytes and its code point. The length
/// is 0 when no valid character starts there (a stray or overlong byte, a surrogate, a value
/// above U+10FFFF, or a start the text ends before, which `incomplete` tells apart).
struct CodePoint {
    std::size_t length = 0;
    char32_t value = 0;
    bool incomplete = false;
};
CodePoint decodeCodePoint(std::string_view text, std::size_t i) noexcept;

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
/// Appends `bytes` to `out` as UTF-8, each byte that starts no valid character replaced by
/// U+FFFD and every valid byte kept. Unless `final`, a character the bytes end inside is left
/// for the next piece: the count of bytes taken (else all).
std::size_t appendUtf8Lossy(std::string& out, std::string_view bytes, bool final);
/// The bytes as UTF-8 text, each byte that starts no valid character replaced by U+FFFD.
std::string lossyUtf8(std::string_view bytes);
inline std::optional<std::string> decodeUtf8(const void* data, std::size_t size) {
    return decodeUtf8(std::string_view(static_cast<const char*>(data), size));
}

}  // namespace tzssh::platform
