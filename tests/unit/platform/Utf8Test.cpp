#include <gtest/gtest.h>

#include <string>

#include "platform/Utf8.h"

namespace tzssh::platform {
namespace {

// The scanner takes ASCII eight bytes at a time: every case is also tried behind ASCII runs
// of each length around that step, so a sequence can start anywhere in a word.
TEST(Utf8Scan, ValidityAndCompletePrefixAtEveryAlignment) {
    const struct {
        const char* name;
        std::string bytes;
        bool valid;
        std::size_t complete;  // of `bytes`, for valid cases
    } cases[] = {
        {"empty", "", true, 0},
        {"ascii", "plain", true, 5},
        {"two-byte", "\xC3\xA9", true, 2},
        {"three-byte", "\xE2\x9C\x93", true, 3},
        {"four-byte", "\xF0\x9D\x84\x9E", true, 4},
        {"unfinished two-byte", "a\xC3", true, 1},
        {"unfinished four-byte", "a\xF0\x9D\x84", true, 1},
        {"lone continuation", "\x80", false, 0},
        {"overlong", "\xC0\xAF", false, 0},
        {"overlong three-byte", "\xE0\x80\xAF", false, 0},
        {"surrogate", "\xED\xA0\x80", false, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
        {"bad second byte of unfinished", "\xF0\x41", false, 0},
        {"0xFF", "ok\xFF", false, 0},
        {"valid after invalid", "\xFF" "abc", false, 0},
    };
    for (const auto& c : cases) {
        for (std::size_t pad = 0; pad <= 17; ++pad) {
            SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(pad) + " ASCII bytes");
            const std::string bytes = std::string(pad, 'x') + c.bytes;
            const Utf8Scan scan = scanUtf8(bytes);
            EXPECT_EQ(scan.valid, c.valid);
            EXPECT_EQ(scan.complete, c.valid ? pad + c.complete : bytes.size());
            EXPECT_EQ(isValidUtf8(bytes), c.valid && c.complete == c.bytes.size());
            // Trailing ASCII never hides an invalid byte earlier in the text.
            EXPECT_EQ(scanUtf8(bytes + std::string(9, 'y')).valid, c.valid && c.complete == c.bytes.size());
        }
    }
}

}  // namespace
}  // namespace tzssh::platform
