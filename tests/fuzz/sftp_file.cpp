// The remote file record: the first bytes of the input fill a LIBSSH2_SFTP_ATTRIBUTES field by
// field (missing bytes are zero); what follows is two file names separated by "/" (a byte no
// SFTP name holds).
//
// Oracles: the symbolic notation against a transcription of the long-listing rules; every
// populated field against the attribute it comes from; ordering and equality laws on the
// names.

#include <tzssh/TzSFTPFile.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>

#include "FuzzSupport.h"

namespace {

using tzssh::TzSFTPFile;

std::string referenceNotation(std::uint64_t mode) {
    std::string text = "?---------";
    switch (mode & 0xF000) {
        case 0x8000: text[0] = '-'; break;
        case 0x4000: text[0] = 'd'; break;
        case 0x6000: text[0] = 'b'; break;
        case 0x2000: text[0] = 'c'; break;
        case 0x1000: text[0] = 'p'; break;
        case 0xA000: text[0] = 'l'; break;
        case 0xC000: text[0] = 's'; break;
        default: break;
    }
    for (int who = 0; who < 3; ++who) {
        const unsigned shift = 6 - 3 * who;
        if (mode & (4u << shift)) text[1 + 3 * who] = 'r';
        if (mode & (2u << shift)) text[2 + 3 * who] = 'w';
        if (mode & (1u << shift)) text[3 + 3 * who] = 'x';
    }
    if (mode & 04000) text[3] = (mode & 0100) ? 's' : 'S';
    if (mode & 02000) text[6] = (mode & 0010) ? 's' : 'l';
    if (mode & 01000) text[9] = (mode & 0001) ? 't' : 'T';
    return text;
}

void checkTime(const std::optional<TzSFTPFile::Timestamp>& stamp, std::uint64_t seconds) {
    using namespace std::chrono;
    FUZZ_CHECK(stamp.has_value());
    constexpr auto limit = duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    if (seconds <= static_cast<std::uint64_t>(limit)) {
        // Whole seconds stay exact.
        FUZZ_CHECK(stamp->time_since_epoch() == std::chrono::seconds(static_cast<std::int64_t>(seconds)));
    } else {
        FUZZ_CHECK(*stamp == TzSFTPFile::Timestamp::max());
    }
}

template <typename Field>
std::size_t take(Field& field, const std::uint8_t* data, std::size_t size, std::size_t offset) {
    field = 0;
    if (offset < size) std::memcpy(&field, data + offset, std::min(sizeof field, size - offset));
    return offset + sizeof field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LIBSSH2_SFTP_ATTRIBUTES attributes;
    std::size_t offset = 0;
    offset = take(attributes.flags, data, size, offset);
    offset = take(attributes.filesize, data, size, offset);
    offset = take(attributes.uid, data, size, offset);
    offset = take(attributes.gid, data, size, offset);
    offset = take(attributes.permissions, data, size, offset);
    offset = take(attributes.atime, data, size, offset);
    offset = take(attributes.mtime, data, size, offset);
    const std::string_view rest = offset < size ? fuzz::asText(data + offset, size - offset) : std::string_view{};
    const auto [firstName, secondName] = fuzz::splitOnce(rest, '/');
    const std::string name(firstName);
    const std::string other(secondName.value_or(firstName));

    const std::uint64_t mode = attributes.permissions;
    const std::string notation = TzSFTPFile::convertPermissionToSymbolicNotation(mode);
    FUZZ_CHECK(notation.size() == 10);
    FUZZ_CHECK(notation[0] == TzSFTPFile::filetypeletter(mode));
    FUZZ_CHECK(std::string_view("-dbcpls?").find(notation[0]) != std::string_view::npos);
    FUZZ_CHECK(notation == referenceNotation(mode));
    FUZZ_CHECK(notation == TzSFTPFile::convertPermissionToSymbolicNotation(mode & 0177777));

    TzSFTPFile file(name);
    file.populateValuesFromSFTPAttributes(attributes);
    FUZZ_CHECK(file.filename() == name);
    FUZZ_CHECK(file.permissions() == notation);
    FUZZ_CHECK(file.isDirectory() == ((mode & 0xF000) == 0x4000));
    FUZZ_CHECK(file.isDirectory() == (notation[0] == 'd'));
    FUZZ_CHECK(file.fileSize() == static_cast<std::uint64_t>(attributes.filesize));
    FUZZ_CHECK(file.ownerUserID() == attributes.uid);
    FUZZ_CHECK(file.ownerGroupID() == attributes.gid);
    FUZZ_CHECK(file.flags() == attributes.flags);
    checkTime(file.modificationDate(), attributes.mtime);
    checkTime(file.lastAccess(), attributes.atime);

    // Populating again from the same attributes changes nothing; a copy is a full copy.
    TzSFTPFile copy = file;
    copy.populateValuesFromSFTPAttributes(attributes);
    FUZZ_CHECK(copy == file && copy.permissions() == file.permissions() && copy.fileSize() == file.fileSize() &&
               copy.modificationDate() == file.modificationDate() && copy.lastAccess() == file.lastAccess());
    copy.setFilename(name + "x");
    copy.setPermissions(std::nullopt);
    FUZZ_CHECK(file.filename() == name && file.permissions() == notation);

    // Ordering and equality: only the names count; compare is antisymmetric and reflexive.
    const TzSFTPFile second = TzSFTPFile::fileWithName(other);
    FUZZ_CHECK(file.compare(file) == 0);
    const int order = file.compare(second);
    FUZZ_CHECK(order >= -1 && order <= 1);
    FUZZ_CHECK(second.compare(file) == -order);
    FUZZ_CHECK((file == second) == (name == other));
    if (file == second) FUZZ_CHECK(order == 0);
    FUZZ_CHECK(file.description().ends_with("> Filename: " + name));
    FUZZ_CHECK(file.description().starts_with("<TzSFTPFile: 0x"));
    return 0;
}
