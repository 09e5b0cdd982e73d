/*
 * Holds one remote file's name and attributes as plain values, and converts libssh2's raw
 * attribute record into them. Filling from that record overwrites every attribute but leaves the
 * name alone, so the name is set separately, in either order. Ordering folds case and follows the
 * current C locale, while equality compares the exact bytes of the names, so two names can order
 * as equal and still be unequal. Nothing here takes a lock.
 */
#include <tzssh/TzSFTPFile.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "platform/Utf8.h"

namespace tzssh {

namespace {

std::optional<TzSFTPFile::Timestamp> fromUnixSeconds(std::uint64_t seconds) {
    using namespace std::chrono;
    // Whole seconds stay exact; a count the clock cannot hold saturates instead of overflowing.
    constexpr auto limit = duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    // Compared while still unsigned, so a count above the signed 64-bit range cannot turn negative
    // in the cast below. With a nanosecond clock the limit is 9223372036 seconds.
    if (seconds > static_cast<std::uint64_t>(limit)) return TzSFTPFile::Timestamp::max();
    return TzSFTPFile::Timestamp(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Code points of UTF-8 text, each folded to lower case; each byte that starts no valid
// character becomes U+FFFD.
std::wstring foldedCodePoints(const std::string& text) {
    std::wstring out;
    // Each pass consumes at least one byte and appends one element, so the byte count is an upper
    // bound.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const platform::CodePoint decoded = platform::decodeCodePoint(text, i);
        const char32_t cp = decoded.length ? decoded.value : 0xFFFD;
        // Stepping one byte after a failed decode keeps the loop moving and resumes at the very
        // next byte: 'a', FF, 'b' gives 'a', U+FFFD, 'b'.
        i += decoded.length ? decoded.length : 1;
        out.push_back(static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(cp))));
    }
    return out;
}

}  // namespace

TzSFTPFile::TzSFTPFile() = default;
TzSFTPFile::TzSFTPFile(std::string filename) : filename_(std::move(filename)) {}
TzSFTPFile TzSFTPFile::fileWithName(std::string filename) { return TzSFTPFile(std::move(filename)); }

const std::string& TzSFTPFile::filename() const { return filename_; }
void TzSFTPFile::setFilename(std::string filename) { filename_ = std::move(filename); }
bool TzSFTPFile::isDirectory() const { return isDirectory_; }
void TzSFTPFile::setIsDirectory(bool isDirectory) { isDirectory_ = isDirectory; }
const std::optional<TzSFTPFile::Timestamp>& TzSFTPFile::modificationDate() const { return modificationDate_; }
void TzSFTPFile::setModificationDate(std::optional<Timestamp> date) { modificationDate_ = date; }
const std::optional<TzSFTPFile::Timestamp>& TzSFTPFile::lastAccess() const { return lastAccess_; }
void TzSFTPFile::setLastAccess(std::optional<Timestamp> date) { lastAccess_ = date; }
const std::optional<std::uint64_t>& TzSFTPFile::fileSize() const { return fileSize_; }
void TzSFTPFile::setFileSize(std::optional<std::uint64_t> size) { fileSize_ = size; }
std::uint64_t TzSFTPFile::ownerUserID() const { return ownerUserID_; }
void TzSFTPFile::setOwnerUserID(std::uint64_t uid) { ownerUserID_ = uid; }
std::uint64_t TzSFTPFile::ownerGroupID() const { return ownerGroupID_; }
void TzSFTPFile::setOwnerGroupID(std::uint64_t gid) { ownerGroupID_ = gid; }
const std::optional<std::string>& TzSFTPFile::permissions() const { return permissions_; }
void TzSFTPFile::setPermissions(std::optional<std::string> permissions) { permissions_ = std::move(permissions); }
std::uint64_t TzSFTPFile::flags() const { return flags_; }
void TzSFTPFile::setFlags(std::uint64_t flags) { flags_ = flags; }

void TzSFTPFile::populateValuesFromSFTPAttributes(const LIBSSH2_SFTP_ATTRIBUTES& attributes) {
    modificationDate_ = fromUnixSeconds(attributes.mtime);
    lastAccess_ = fromUnixSeconds(attributes.atime);
    fileSize_ = static_cast<std::uint64_t>(attributes.filesize);
    ownerUserID_ = attributes.uid;
    ownerGroupID_ = attributes.gid;
    permissions_ = convertPermissionToSymbolicNotation(attributes.permissions);
    // The type is a field of several bits, so it is masked out and compared whole: a block device
    // (0x6000) contains the directory bit (0x4000) and would pass a plain bit test.
    isDirectory_ = (attributes.permissions & LIBSSH2_SFTP_S_IFMT) == LIBSSH2_SFTP_S_IFDIR;
    flags_ = attributes.flags;
}

char TzSFTPFile::filetypeletter(std::uint64_t mode) {
    // Permission and set-id bits are masked off first; a mode that carries no type bits ends in
    // '?'.
    switch (mode & 0xF000) {
        case 0x8000: return '-';
        case 0x4000: return 'd';
        case 0x6000: return 'b';
        case 0x2000: return 'c';
        case 0x1000: return 'p';
        case 0xA000: return 'l';
        case 0xC000: return 's';
        default: return '?';
    }
}

std::string TzSFTPFile::convertPermissionToSymbolicNotation(std::uint64_t mode) {
    static const char* const triads[] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
    std::string text(1, filetypeletter(mode));
    // Each group of three bits indexes the table directly: 0754 gives "rwx", "r-x", "r--". The
    // text is now fixed at ten characters, with execute places at 3, 6 and 9, which the
    // replacements below rely on.
    text += triads[(mode >> 6) & 7];
    text += triads[(mode >> 3) & 7];
    text += triads[mode & 7];
    // The special bit takes over the execute place, so the letter's case keeps the hidden execute
    // bit readable: 04755 starts "rws", 04644 starts "rwS".
    if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
    // A set-group-id bit without group execute shows as "l" (mandatory locking), as ls did.
    if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'l';
    if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
    return text;
}

int TzSFTPFile::compare(const TzSFTPFile& other) const {
    const std::wstring mine = foldedCodePoints(filename_);
    const std::wstring theirs = foldedCodePoints(other.filename_);
    // wcscoll stops at a NUL, so collate NUL-separated pieces one by one; with every piece
    // equal, the name with fewer pieces sorts first.
    std::size_t a = 0, b = 0;
    for (;;) {
        const int order = std::wcscoll(mine.c_str() + a, theirs.c_str() + b);
        if (order != 0) return order < 0 ? -1 : 1;
        // The extra one steps over the NUL, so after its last piece an offset is size + 1, hence
        // the strict comparison below. For "a" against "a", NUL, "b", both offsets become 2: past
        // size 1 but not past size 3, so the result is -1.
        a += std::wcslen(mine.c_str() + a) + 1;
        b += std::wcslen(theirs.c_str() + b) + 1;
        const bool mineDone = a > mine.size(), theirsDone = b > theirs.size();
        if (mineDone || theirsDone) return mineDone == theirsDone ? 0 : mineDone ? -1 : 1;
    }
}

// Size, dates and the other attributes play no part.
bool TzSFTPFile::operator==(const TzSFTPFile& other) const { return filename_ == other.filename_; }

std::string TzSFTPFile::description() const {
    // Two hex digits for each pointer byte, plus room for a prefix and the terminator; snprintf
    // truncates rather than overruns.
    char address[2 * sizeof(void*) + 8];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("<TzSFTPFile: ") + address + "> Filename: " + filename_;
}

std::ostream& operator<<(std::ostream& out, const TzSFTPFile& file) { return out << file.description(); }

}  // namespace tzssh
