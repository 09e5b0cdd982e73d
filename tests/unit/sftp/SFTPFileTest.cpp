/*
 * Checks the record that describes one remote file, and the creation of the SFTP client. Raw SFTP
 * attributes go in through populateValuesFromSFTPAttributes(), which replaces the values but keeps
 * the name, and come out as times, sizes, a directory flag and a ten-character permission text.
 * Comparison looks at the name alone, by two different rules: compare() ignores case, operator==
 * does not. The tests build their own records and share only constants and a helper, but one of
 * them switches the process-wide locale and has to put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <tzssh/TzSSH.h>

using namespace tzssh;
using namespace std::chrono;

namespace {

struct NotationCase {
    std::uint64_t mode;
    const char* expected;
};

// Modes are octal. The bits under 0170000 choose the first letter, and a type that is not known
// gives '?'. The bits 04000, 02000 and 01000 have no column of their own and show in the execute
// places: 0104755 gives 's' because the owner may execute, 0104644 gives 'S' because the owner may
// not. For the group the second form is 'l', and for the sticky bit the pair is 't' and 'T'.
const NotationCase kNotationCases[] = {
    {0100644, "-rw-r--r--"}, {040755, "drwxr-xr-x"}, {0120777, "lrwxrwxrwx"}, {041777, "drwxrwxrwt"},
    {041770, "drwxrwx--T"}, {041701, "drwx-----t"},  {0104755, "-rwsr-xr-x"}, {0104644, "-rwSr--r--"},
    {0102755, "-rwxr-sr-x"}, {0102644, "-rw-r-lr--"}, {0010644, "prw-r--r--"}, {0140755, "srwxr-xr-x"},
    {0060660, "brw-rw----"}, {0020620, "crw--w----"}, {0, "?---------"},      {01777, "?rwxrwxrwt"},
    // Bits above the file-type field are ignored.
    {07770100644, "-rw-r--r--"},
};

// The other fields, flags included, stay zero, so tests using this rely on the permissions being
// read even though no flag announces them.
LIBSSH2_SFTP_ATTRIBUTES attributesWith(unsigned long permissions) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.permissions = permissions;
    return attributes;
}

}  // namespace

TEST(SFTPFileNotation, EveryModeOfTheTableGivesItsTenCharacters) {
    for (const auto& c : kNotationCases) {
        std::string text = TzSFTPFile::convertPermissionToSymbolicNotation(c.mode);
        EXPECT_EQ(text, c.expected) << std::oct << "mode 0" << c.mode;
        EXPECT_EQ(text.size(), 10u);
        EXPECT_EQ(TzSFTPFile::filetypeletter(c.mode), c.expected[0]) << std::oct << "mode 0" << c.mode;
    }
}

TEST(SFTPFilePopulate, AllZeroRecordGivesEpochTimesZeroSizeAndUnknownType) {
    TzSFTPFile file("kept.txt");
    // Set beforehand so that the check below proves the flag is cleared, not just left at its
    // default.
    file.setIsDirectory(true);
    file.populateValuesFromSFTPAttributes(LIBSSH2_SFTP_ATTRIBUTES{});
    const TzSFTPFile::Timestamp epoch{};
    EXPECT_EQ(file.filename(), "kept.txt");
    EXPECT_EQ(file.modificationDate(), epoch);
    EXPECT_EQ(file.lastAccess(), epoch);
    // A size of 0 that is present, unlike the absent size of a new record.
    EXPECT_EQ(file.fileSize(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(file.ownerUserID(), 0u);
    EXPECT_EQ(file.ownerGroupID(), 0u);
    EXPECT_EQ(file.permissions(), std::optional<std::string>("?---------"));
    EXPECT_FALSE(file.isDirectory());
    EXPECT_EQ(file.flags(), 0u);
}

TEST(SFTPFilePopulate, CopiesEveryValueAndTimesAreExactUtcSeconds) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    // The flags announce only size and times, yet owner, group and permissions are expected below
    // too: the values are copied whatever the flags say.
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE | LIBSSH2_SFTP_ATTR_ACMODTIME;
    // Cut to 32 bits this value would become 1, so a narrowing anywhere on the way shows.
    attributes.filesize = 0x1'0000'0001ULL;  // beyond 32 bits
    attributes.uid = 1001;
    attributes.gid = 1002;
    attributes.permissions = 0100640;
    attributes.mtime = 1500000000;
    attributes.atime = 1500000000;
    TzSFTPFile file("a");
    file.populateValuesFromSFTPAttributes(attributes);

    // 2017-07-14 02:40:00 UTC.
    const sys_days day = year{2017} / July / 14;
    // 1500000000 seconds are 17361 whole days, which end at 14 July 2017, plus 9600 seconds, or 2
    // hours 40 minutes.
    const TzSFTPFile::Timestamp expected = day + hours{2} + minutes{40};
    EXPECT_EQ(file.modificationDate(), expected);
    EXPECT_EQ(file.lastAccess(), expected);
    EXPECT_EQ(file.fileSize(), std::optional<std::uint64_t>(0x1'0000'0001ULL));
    EXPECT_EQ(file.ownerUserID(), 1001u);
    EXPECT_EQ(file.ownerGroupID(), 1002u);
    EXPECT_EQ(file.permissions(), std::optional<std::string>("-rw-r-----"));
    EXPECT_EQ(file.flags(), attributes.flags);
}

TEST(SFTPFilePopulate, OnlyTheDirectoryTypeMakesADirectoryNotALinkToOne) {
    TzSFTPFile file("x");
    file.populateValuesFromSFTPAttributes(attributesWith(040755));
    EXPECT_TRUE(file.isDirectory());
    // The same record is filled again, so the flag has to go back to false and not only be set.
    file.populateValuesFromSFTPAttributes(attributesWith(0120777));
    EXPECT_FALSE(file.isDirectory());
    // The socket type 0140000 is 0xC000 and contains the directory bit 0x4000. Testing that bit
    // alone would call a socket a directory; the whole type field has to be compared.
    file.populateValuesFromSFTPAttributes(attributesWith(0140755));  // socket bits overlap 0x4000
    EXPECT_FALSE(file.isDirectory());
}

TEST(SFTPFilePopulate, TimeBeyondTheClockSaturatesInsteadOfOverflowing) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    // The largest unsigned long. Where that type has 64 bits, this many seconds does not fit a
    // signed 64-bit tick count, so the conversion must clamp before it multiplies.
    attributes.mtime = ~0UL;
    TzSFTPFile file("x");
    file.populateValuesFromSFTPAttributes(attributes);
    EXPECT_EQ(file.modificationDate(), TzSFTPFile::Timestamp::max());
}

TEST(SFTPFileRecord, NewRecordHasOnlyItsNameAndAbsentValues) {
    for (const auto& file : {TzSFTPFile("n"), TzSFTPFile::fileWithName("n")}) {
        EXPECT_EQ(file.filename(), "n");
        EXPECT_FALSE(file.isDirectory());
        EXPECT_FALSE(file.modificationDate());
        EXPECT_FALSE(file.lastAccess());
        EXPECT_FALSE(file.fileSize());  // absent, not 0
        EXPECT_FALSE(file.permissions());
        EXPECT_EQ(file.ownerUserID() + file.ownerGroupID() + file.flags(), 0u);
    }
}

TEST(SFTPFileCompare, CaseInsensitiveOrderButCaseSensitiveEquality) {
    // The order is checked as exactly -1, 0 or 1, not just by sign. "a" and "A" show the two rules
    // apart: compare() gives 0 while operator== gives false, so a result of 0 does not mean equal
    // names.
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"apple", "Banana", -1}, {"Banana", "apple", 1}, {"a", "A", 0},         {"A.txt", "b.txt", -1},
        {"b.txt", "c/", -1},     {"", "a", -1},          {"same", "same", 0},   {"abc", "ab", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TzSFTPFile(c.a).compare(TzSFTPFile(c.b)), c.order) << c.a << " vs " << c.b;
        // Wrapping one side in std::string compares the characters; two plain pointers would
        // compare addresses.
        EXPECT_EQ(TzSFTPFile(c.a) == TzSFTPFile(c.b), std::string(c.a) == c.b) << c.a << " vs " << c.b;
    }
    // Only the name takes part in either.
    TzSFTPFile big("a"), small("a");
    big.setFileSize(10);
    big.setIsDirectory(true);
    EXPECT_TRUE(big == small);
    EXPECT_EQ(big.compare(small), 0);
}

TEST(SFTPFileCompare, SortsAListingIgnoringCase) {
    std::vector<TzSFTPFile> files{TzSFTPFile("c/"), TzSFTPFile("b.txt"), TzSFTPFile("A.txt"), TzSFTPFile("a2")};
    std::sort(files.begin(), files.end(), [](const auto& x, const auto& y) { return x.compare(y) < 0; });
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.filename());
    // "A.txt" comes before "a2" because once case is ignored the second character decides, and '.'
    // (0x2E) is below '2' (0x32).
    EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "a2", "b.txt", "c/"}));
}

TEST(SFTPFileCompare, FoldsNonAsciiLettersUnderAUtf8Locale) {
    // Copied into a string because a later setlocale() call may overwrite the storage the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // A failed call leaves the locale as it was, so skipping here has nothing to restore.
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    // The literals are split because a hex escape takes in every hex digit that follows, and 'C'
    // and 'c' are hex digits. The umlaut names need no split, since 'r' is not one.
    const int accented = TzSFTPFile("\xC3\x89" "COLE").compare(TzSFTPFile("\xC3\xA9" "cole"));  // ÉCOLE, école
    const int umlaut = TzSFTPFile("\xC3\x84rger").compare(TzSFTPFile("\xC3\xA4rger"));   // Ärger, ärger
    const int order = TzSFTPFile("apple").compare(TzSFTPFile("Banana"));
    // Restored before the results are checked, so later tests run under the locale they expect.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(accented, 0);
    EXPECT_EQ(umlaut, 0);
    EXPECT_EQ(order, -1);
}

TEST(SFTPFileCompare, NamesWithNulBytesCompareWhole) {
    using namespace std::string_literals;
    // The s suffix keeps the full length, whereas a name taken from a plain char pointer would end
    // at the first NUL. When one name is the beginning of the other, the shorter sorts first, even
    // if the rest is only NUL bytes.
    const struct {
        std::string a, b;
        int order;
    } cases[] = {
        {"a\0b"s, "a\0c"s, -1}, {"a\0c"s, "a\0b"s, 1}, {"a\0b"s, "A\0B"s, 0},
        {"a"s, "a\0"s, -1},     {"a\0"s, "a"s, 1},      {"a\0\0"s, "a\0"s, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(TzSFTPFile(c.a).compare(TzSFTPFile(c.b)), c.order) << testing::PrintToString(c.a);
}

TEST(SFTPFileCompare, InvalidUtf8NamesStillCompareWithoutCrashing) {
    // 0xFF and 0xFE occur nowhere in valid UTF-8, and E2 82 is a three-byte sequence without its
    // last byte.
    TzSFTPFile bad(std::string("\xff\xfe", 2)), truncated(std::string("a\xe2\x82", 3));
    EXPECT_EQ(bad.compare(bad), 0);
    // The broken tail must still count: dropping it would make this name compare as equal to "a".
    EXPECT_NE(truncated.compare(TzSFTPFile("a")), 0);
}

TEST(SFTPFileCopy, CopyIsEqualAndIndependent) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.permissions = 040700;
    attributes.filesize = 7;
    attributes.mtime = 100;
    TzSFTPFile original("dir/");
    original.populateValuesFromSFTPAttributes(attributes);

    TzSFTPFile copy = original;
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.permissions(), original.permissions());
    EXPECT_EQ(copy.modificationDate(), original.modificationDate());
    EXPECT_TRUE(copy.isDirectory());

    // Changes go to the copy and the checks to the original, so any storage shared between them
    // would show. The optional date is emptied in the copy and must still be there in the
    // original.
    copy.setFilename("other");
    copy.setFileSize(99);
    copy.setPermissions("----------");
    copy.setModificationDate(std::nullopt);
    EXPECT_EQ(original.filename(), "dir/");
    EXPECT_EQ(original.fileSize(), std::optional<std::uint64_t>(7));
    EXPECT_EQ(original.permissions(), std::optional<std::string>("drwx------"));
    EXPECT_TRUE(original.modificationDate());
}

TEST(SFTPFileDescription, ShowsClassAddressAndName) {
    TzSFTPFile file("notes.txt");
    char expected[128];
    // The text printed for %p depends on the C library, so the expected string is built at run
    // time from the record's own address.
    std::snprintf(expected, sizeof expected, "<TzSFTPFile: %p> Filename: notes.txt", static_cast<const void*>(&file));
    EXPECT_EQ(file.description(), expected);
    EXPECT_EQ(file.description().rfind("<TzSFTPFile: 0x", 0), 0u);
    std::ostringstream out;
    out << file;
    EXPECT_EQ(out.str(), expected);
}

TEST(SFTPClientCreate, NullSessionThrowsTheDocumentedText) {
    // Caught by hand because the message is checked as well as the type. FAIL() is reached only if
    // nothing was thrown.
    try {
        TzSFTP::create(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "You have to provide a valid TzSSHSession!");
    }
    EXPECT_THROW(TzSFTP::connectWithSession(nullptr), std::invalid_argument);
}

TEST(SFTPClientCreate, NewClientIsUnconnectedWithoutHandleAndZeroBuffer) {
    auto session = TzSSHSession::create(std::string("127.0.0.1"), 22, std::string("nobody"));
    auto sftp = TzSFTP::create(session);
    // The client hands back the very session it was made with, and creating it opens no
    // connection.
    EXPECT_EQ(sftp->session(), session);
    EXPECT_FALSE(sftp->isConnected());
    EXPECT_EQ(sftp->sftpSession(), nullptr);
    EXPECT_EQ(sftp->bufferSize(), 0u);
    // The session's getter makes one client and keeps it.
    EXPECT_EQ(session->sftp(), session->sftp());
    session->disconnect();
}
