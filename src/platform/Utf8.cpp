#include "platform/Utf8.h"

namespace tzssh::platform {

namespace {

// Length of the valid sequence at `i`, 0 when invalid, or -n when the n bytes present are a
// valid but unfinished start.
int sequenceAt(std::string_view s, std::size_t i) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t have = s.size() - i - 1;
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) > have) return -k;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
    }
    return need + 1;
}

}  // namespace

bool isValidUtf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        int n = sequenceAt(s, i);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t completeUtf8Prefix(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        int n = sequenceAt(s, i);
        if (n < 0) return i;        // unfinished at the end
        if (n == 0) return s.size();  // invalid: nothing to wait for
        i += static_cast<std::size_t>(n);
    }
    return i;
}

std::optional<std::string> decodeUtf8(std::string_view bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

}  // namespace tzssh::platform
