#pragma once

// Known-hosts files as the library reads them: whole, regular files only, within a size
// bound; each entry line with its number. libssh2 reads the ordinary lines (a collection made
// of them answers the checks); the lines with a marker, which libssh2 does not know, are the
// library's: @revoked keys and @cert-authority keys.

#include <libssh2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/Handles.h"

namespace tzssh::hostkeys {

/// The library's own folder ($XDG_DATA_HOME/TzSSH, else ~/.local/share/TzSSH), not created here.
std::string supportFolder();
/// Its known-hosts file.
std::string libraryKnownHostsFile();

/// The server's host key, copied out of libssh2 (its buffer belongs to the session).
struct HostKey {
    std::string bytes;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;  ///< LIBSSH2_HOSTKEY_TYPE_*
    /// The base64 of the key blob, as a known-hosts line holds it.
    std::string base64() const;
};
std::optional<HostKey> hostKeyOf(LIBSSH2_SESSION* session);

/// The known-hosts key type (LIBSSH2_KNOWNHOST_KEY_*) of a host key type; nullopt for one
/// libssh2 does not name.
std::optional<int> knownHostKeyType(int hostKeyType);
/// The key type of a line's key type field ("ssh-ed25519"), as libssh2 reads it; 0 when unknown.
int knownHostKeyType(std::string_view keyTypeName);

/// How a host is looked up: `name` with `port` as libssh2 does (an entry for "[name]:port" or
/// for the bare "name"), or, with port -1, the bare name alone (a host-key alias).
struct HostLookup {
    std::string name;
    int port = -1;
    /// The name as OpenSSH writes it for the lines it writes and the marker lines it reads:
    /// "name" for port 22 or no port, else "[name]:port".
    std::string written() const;
};

enum class Marker { None, Revoked, CertAuthority, Other };

/// One entry line of a file (comments and blank lines are not kept).
struct Line {
    std::size_t number = 0;  ///< 1-based
    Marker marker = Marker::None;
    std::string_view hosts;    ///< the host field: "a,b", "|1|salt|hash"
    std::string_view keyType;  ///< "ssh-ed25519"
    std::string_view key;      ///< base64
    std::string_view text;     ///< the line without its newline (marker lines: what follows the marker)
};

struct KnownHostsFile {
    enum State {
        Read,
        Missing,     ///< nothing at the path
        Unreadable,  ///< not a regular file, too large, or a read error (see `reason`)
    };
    std::string path;
    State state = Missing;
    std::string reason;
    std::string text;  ///< owns what `lines` points into
    std::vector<Line> lines;

    KnownHostsFile() = default;
    KnownHostsFile(KnownHostsFile&&) noexcept = default;
    KnownHostsFile& operator=(KnownHostsFile&&) noexcept = default;
    KnownHostsFile(const KnownHostsFile&) = delete;
    KnownHostsFile& operator=(const KnownHostsFile&) = delete;
};

/// Reads the file whole (platform::readRegularFile's rules). Never blocks on a FIFO or device.
KnownHostsFile readKnownHostsFile(const std::string& path);

/// True when the host field of an ordinary line names the host as libssh2 compares names:
/// one of its comma-separated names equals "[name]:port" or "name" exactly, or its hashed
/// name is the hash of one of them.
bool namesHost(std::string_view hosts, const HostLookup& lookup);
/// True when the host field of a marker line takes the host as OpenSSH does: the patterns
/// ("*", "?", "!" negation, any case) match `lookup.written()`, or the hashed name is its hash.
bool patternsTakeHost(std::string_view hosts, const HostLookup& lookup);

/// The known-hosts key types the ordinary lines list for the host, in the order of their
/// first line. Stops (and says so in `complete`) once `deadline` (platform::now() seconds,
/// 0: none) has passed.
std::vector<int> knownKeyTypes(const KnownHostsFile& file, const HostLookup& lookup, double deadline,
                               bool* complete = nullptr);

/// A libssh2 collection of a file's ordinary lines, knowing the line of each entry.
class Collection {
public:
    /// nullopt when libssh2 cannot read a line (`badLine` gets its number) or made no collection.
    static std::optional<Collection> build(LIBSSH2_SESSION* session, const KnownHostsFile& file,
                                           std::size_t* badLine = nullptr);
    LIBSSH2_KNOWNHOSTS* get() const { return hosts_.get(); }
    /// The line an entry libssh2 handed back came from; 0 when unknown.
    std::size_t lineOf(const libssh2_knownhost* entry) const;

private:
    core::KnownHostsHandle hosts_;
    std::unordered_map<const libssh2_knownhost*, std::size_t> lines_;
};

/// What one file says about the host's key.
struct FileVerdict {
    enum Kind { Match, Mismatch, Revoked, NotFound, Failure };
    Kind kind = NotFound;
    std::size_t line = 0;  ///< the line that decided (0: none)
    bool certificateAuthorities = false;  ///< a @cert-authority line takes this host
};

/// The verdict of a read file and its collection: a @revoked line with this key and host is
/// Revoked (whatever else the file says); then libssh2's check of the ordinary lines.
FileVerdict checkFile(const KnownHostsFile& file, const Collection& collection, const HostLookup& lookup,
                      const HostKey& key);

/// The name field of a hashed entry: base64 of HMAC-SHA1 over the host text, keyed by the raw salt.
std::optional<std::string> hashedName(std::string_view hostText, std::string_view rawSalt);
/// OpenSSH ignores hashed entries whose salt is not as long as the SHA-1 digest.
inline constexpr std::size_t kSaltLength = 20;

}  // namespace tzssh::hostkeys
