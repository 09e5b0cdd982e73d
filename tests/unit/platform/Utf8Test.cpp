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

namespace tzssh::platform {
namespace {

// Pieces that end inside a character keep it for the next piece; the final piece replaces it.
TEST(Utf8Lossy, EachInvalidByteBecomesOneReplacementAndValidBytesStay) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string final;     // lossyUtf8
        std::size_t taken;     // appendUtf8Lossy, not final
        std::string notFinal;  // what that appended
    } cases[] = {
        {"plain", "plain", 5, "plain"},
        {"caf\xE9", "caf" + r, 3, "caf"},  // 0xE9 may start a character the next piece ends
        {"caf\xFF", "caf" + r, 4, "caf" + r},
        {"caf\xC3", "caf" + r, 3, "caf"},
        {"\xF0\x9F\x98", r + r + r, 0, ""},
        {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z", 6, "a\xF0\x9F\x98\x80z"},
        {"\xC0\xAF", r + r, 2, r + r},
        {"\xED\xA0\x80x", r + r + r + "x", 4, r + r + r + "x"},
        {"\x80\xBF", r + r, 2, r + r},
        {"\xE2\x9C\x41", r + r + "A", 3, r + r + "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(lossyUtf8(c.bytes), c.final);
        std::string out = "<";
        EXPECT_EQ(appendUtf8Lossy(out, c.bytes, false), c.taken);
        EXPECT_EQ(out, "<" + c.notFinal);
    }
}

}  // namespace
}  // namespace tzssh::platform
