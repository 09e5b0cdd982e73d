/*
 * Makes untrusted text fit for a log line. appendPrintable walks the bytes, copies printable ASCII
 * and valid UTF-8 characters unchanged and writes the rest as escapes; printable does the same
 * into a new string.
 */
#include "logging/Log.h"

#include "platform/Utf8.h"

namespace tzssh::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
    out += prefix;
    // Goes from the highest digit down, keeping leading zeros: 0x9B with 4 digits gives 009b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The length a UTF-8 lead byte announces, 0 for a byte that cannot start a character.
std::size_t sequenceLength(unsigned char lead) {
    // 0xC0 and 0xC1 could only start overlong forms, and nothing above 0xF4 fits below U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

void appendPrintable(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) appendHex(out, "\\x", c, 2);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(c);
        // Only the lead byte is escaped, and the next byte is looked at afresh, so a cut-off
        // sequence cannot swallow the character after it.
        if (n == 0 || i + n > text.size() || !platform::isValidUtf8(text.substr(i, n))) {
            appendHex(out, "\\x", c, 2);
            ++i;
            continue;
        }
        // U+0080 to U+009F are control characters too (0xC2 0x9B is a terminal's CSI).
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (c == 0xC2 && second < 0xA0) appendHex(out, "\\u", second, 4);
        else out.append(text.substr(i, n));
        i += n;
    }
}

std::string printable(std::string_view text) {
    std::string out;
    appendPrintable(out, text);
    return out;
}

}  // namespace tzssh::detail
