// The one escaping of text that came from a server, before it goes into a log line.

#include <gtest/gtest.h>

#include "logging/Log.h"

using namespace tzssh::detail;

TEST(Printable, ControlCharactersAndBrokenBytesAreEscapedTheRestKept) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Password: ", "Password: "},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},  // UTF-8 stays
        {"csi\xc2\x9b" "31m", "csi\\u009b31m"},  // C1 controls are controls too
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
    // The form the log macros take.
    EXPECT_EQ(cat("[", fromPeer(std::string("a\nb")), "]"), "[a\\nb]");
    EXPECT_EQ(cat(fromPeer(std::optional<std::string>())), "(null)");
}
