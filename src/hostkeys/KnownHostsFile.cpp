/*
 * Parses known-hosts files into numbered lines and judges a server's key against them.
 * readKnownHostsFile() cuts the text into views, Collection::build() feeds the lines without a
 * marker to libssh2 while noting which line each entry came from, and checkFile() combines the
 * marker lines with libssh2's answer. Hashed host names are compared here through a per-thread
 * HMAC context, both for marker lines and when listing the key types known for a host. A
 * Collection must be built from the same file that is passed to checkFile(), or the line numbers
 * it reports mean nothing.
 */
#include "hostkeys/KnownHostsFile.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <tzssh/TzSSHConfig.h>

#include "config/Text.h"
#include "platform/Base64.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace tzssh::hostkeys {

namespace {

constexpr int kFileType = LIBSSH2_KNOWNHOST_FILE_OPENSSH;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next field of `rest` (up to a blank), with the blanks before it skipped.
std::string_view nextField(std::string_view& rest) {
    // The field is a view into the caller's text, and `rest` keeps the blank after it: " a b"
    // yields "a" and leaves " b". With nothing left the field is empty, which is how missing
    // fields show up.
    std::size_t start = 0;
    while (start < rest.size() && blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !blank(rest[end])) ++end;
    const std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

Marker markerOf(std::string_view field) {
    if (field == "@revoked") return Marker::Revoked;
    if (field == "@cert-authority") return Marker::CertAuthority;
    // An unknown marker is kept as Other, not None, so its line is never taken for an ordinary
    // entry.
    return Marker::Other;
}

// Base64 of a few bytes (a salt, a hash) into `out`; the byte count, or -1.
long decodeSmall(std::string_view text, std::uint8_t (&out)[48]) {
    // The size is checked before decoding because the decoder writes whole 3-byte groups: 64
    // characters fill the 48 bytes, 68 are refused.
    if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > sizeof out) return -1;
    const long length = platform::base64DecodeBlock(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
    if (length < 0) return -1;
    // The decoded length still counts the padding. A 20-byte hash is 28 characters ending in one
    // "=", so 21 - 1 = 20.
    const long padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    return length - padding;
}

// HMAC-SHA1 with one context for every line: the one-shot HMAC() fetches the digest each time,
// which made a file of many hashed lines slow to look through.
class HashedNames {
public:
    HashedNames() {
        // Fetched once for the process and kept. If this or a later step fails, context_ stays
        // empty and matches() answers false.
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac) return;
        context_.reset(EVP_MAC_CTX_new(mac));
        // A writable array, since the OpenSSL parameter takes a non-const char pointer; size 0
        // lets it measure the string.
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        if (context_ && EVP_MAC_CTX_set_params(context_.get(), params) != 1) context_.reset();
    }

    /// Whether the host field "|1|salt|hash" is the hash of `name` (false for any other field).
    bool matches(std::string_view hosts, std::string_view name) {
        if (!context_ || !hosts.starts_with("|1|")) return false;
        hosts.remove_prefix(3);
        const std::size_t bar = hosts.find('|');
        if (bar == std::string_view::npos) return false;
        std::uint8_t salt[48], hash[48];
        const long saltLength = decodeSmall(hosts.substr(0, bar), salt);
        const long hashLength = decodeSmall(hosts.substr(bar + 1), hash);
        // The salt may have any length that decodes, but the hash must be exactly the 20 bytes of
        // a SHA-1 digest.
        if (saltLength < 0 || hashLength != SHA_DIGEST_LENGTH) return false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        std::size_t length = 0;
        // Passing the salt as a new key restarts the context, so nothing carries over from the
        // previous line; the digest chosen in the constructor stays.
        if (EVP_MAC_init(context_.get(), salt, static_cast<std::size_t>(saltLength), nullptr) != 1 ||
            EVP_MAC_update(context_.get(), reinterpret_cast<const unsigned char*>(name.data()), name.size()) != 1 ||
            EVP_MAC_final(context_.get(), digest, &length, sizeof digest) != 1)
            return false;
        return length == SHA_DIGEST_LENGTH && std::memcmp(digest, hash, length) == 0;
    }

private:
    struct Free {
        void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
    };
    std::unique_ptr<EVP_MAC_CTX, Free> context_;
};

HashedNames& hashedNames() {
    // Each match changes the context, so every thread has its own and no lock is needed. The
    // reference must not be handed to another thread.
    thread_local HashedNames names;
    return names;
}

std::optional<std::string> hmacSha1(std::string_view text, std::string_view key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), digest, &length))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string HostKey::base64() const {
    return platform::base64Encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::optional<HostKey> hostKeyOf(LIBSSH2_SESSION* session) {
    if (!session) return std::nullopt;
    std::size_t length = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(session, &length, &type);
    // No key is available until the handshake has delivered one.
    if (!key || length == 0) return std::nullopt;
    return HostKey{std::string(key, length), type};
}

std::optional<int> knownHostKeyType(int hostKeyType) {
    switch (hostKeyType) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        // checkFile() turns this into a Failure verdict.
        default: return std::nullopt;
    }
}

int knownHostKeyType(std::string_view name) {
    if (name == "ssh-ed25519") return LIBSSH2_KNOWNHOST_KEY_ED25519;
    if (name == "ecdsa-sha2-nistp256") return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    if (name == "ecdsa-sha2-nistp384") return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    if (name == "ecdsa-sha2-nistp521") return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    if (name == "ssh-rsa") return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    if (name == "ssh-dss") return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    return 0;
}

std::string HostLookup::written() const {
    // With port 2222, "host" becomes "[host]:2222".
    if (port < 0 || port == 22) return name;
    return "[" + name + "]:" + std::to_string(port);
}

KnownHostsFile readKnownHostsFile(const std::string& path) {
    KnownHostsFile file;
    file.path = path;
    auto contents = platform::readRegularFile(path);
    if (contents.status == platform::FileContents::Missing) {
        file.state = KnownHostsFile::Missing;
        return file;
    }
    // libssh2's own reader found no line in a folder: keep that verdict (and an add's write error).
    if (contents.status != platform::FileContents::Read && !contents.directory) {
        file.state = KnownHostsFile::Unreadable;
        file.reason = contents.reason();
        return file;
    }
    file.state = KnownHostsFile::Read;
    // Moved into the result before the lines are cut, because each Line holds views into
    // file.text.
    file.text = std::move(contents.bytes);
    const std::string_view text(file.text);
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline; `at` then moves past the end and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view rest = text.substr(at, end - at);
        at = end + 1;
        // Counted before blank lines and comments are skipped, so the numbers agree with those an
        // editor shows.
        ++number;
        // What libssh2 passes over: blank lines and comments.
        std::size_t first = 0;
        while (first < rest.size() && blank(rest[first])) ++first;
        if (first == rest.size() || rest[first] == '#' || rest[first] == '\0') continue;
        Line line;
        line.number = number;
        rest.remove_prefix(first);
        // "@revoked * ssh-ed25519 KEY" becomes marker Revoked, hosts "*" and a text starting at
        // "*". The line is not empty here, so front() is valid.
        if (rest.front() == '@') {
            line.marker = markerOf(nextField(rest));
            std::size_t skip = 0;
            while (skip < rest.size() && blank(rest[skip])) ++skip;
            rest.remove_prefix(skip);
        }
        // Taken before the fields are cut, as each nextField() call shortens `rest`.
        line.text = rest;
        line.hosts = nextField(rest);
        line.keyType = nextField(rest);
        line.key = nextField(rest);
        file.lines.push_back(line);
    }
    return file;
}

bool namesHost(std::string_view hosts, const HostLookup& lookup) {
    const std::string& plain = lookup.name;
    // Unlike written(), this form is built for port 22 too, so an entry for "[host]:22" is also
    // found.
    const std::string bracketed = lookup.port >= 0 ? "[" + lookup.name + "]:" + std::to_string(lookup.port) : "";
    if (hosts.starts_with("|1|")) {
        auto& hashed = hashedNames();
        // Up to two HMACs for each hashed line, which is why knownKeyTypes() calls this last.
        return (!bracketed.empty() && hashed.matches(hosts, bracketed)) || hashed.matches(hosts, plain);
    }
    for (const std::string_view name : platform::split(hosts, ','))
        if (name == plain || (!bracketed.empty() && name == bracketed)) return true;
    return false;
}

bool patternsTakeHost(std::string_view hosts, const HostLookup& lookup) {
    const std::string name = lookup.written();
    // Hashes are made from the lowercase name, so the lookup must be lowered first; a hash cannot
    // be compared without regard to case.
    if (hosts.starts_with("|1|")) return hashedNames().matches(hosts, detail::asciiLowercase(name));
    return TzSSHConfig::hostMatchesPatternList(name, std::string(hosts)) == PatternListMatched;
}

std::vector<int> knownKeyTypes(const KnownHostsFile& file, const HostLookup& lookup, double deadline,
                               bool* complete) {
    std::vector<int> types;
    if (complete) *complete = true;
    std::size_t checked = 0;
    for (const auto& line : file.lines) {
        // The clock is read for the first line and then every 1024th, marker lines included. A
        // deadline already past therefore returns an empty list with `complete` false.
        if (deadline > 0 && checked++ % 1024 == 0 && platform::now() > deadline) {
            if (complete) *complete = false;
            break;
        }
        if (line.marker != Marker::None) continue;
        const int type = knownHostKeyType(line.keyType);
        // Once a type is listed, later lines with it are skipped before the costlier host
        // comparison.
        if (type == 0 || std::find(types.begin(), types.end(), type) != types.end()) continue;
        if (namesHost(line.hosts, lookup)) types.push_back(type);
    }
    return types;
}

std::optional<Collection> Collection::build(LIBSSH2_SESSION* session, const KnownHostsFile& file,
                                            std::size_t* badLine) {
    if (badLine) *badLine = 0;
    Collection collection;
    collection.hosts_.reset(session ? libssh2_knownhost_init(session) : nullptr);
    LIBSSH2_KNOWNHOSTS* hosts = collection.hosts_.get();
    if (!hosts) return std::nullopt;
    libssh2_knownhost* last = nullptr;
    std::string text;
    for (const auto& line : file.lines) {
        if (line.marker != Marker::None) continue;
        // Each line on its own, ended by its newline, as libssh2's own file reader hands it over.
        text.assign(line.text);
        text += '\n';
        // One unreadable line gives up the whole collection, so no check runs against a partly
        // loaded file.
        if (libssh2_knownhost_readline(hosts, text.c_str(), text.size(), kFileType) != 0) {
            if (badLine) *badLine = line.number;
            return std::nullopt;
        }
        libssh2_knownhost* entry = nullptr;
        // One line can add several entries, as "a,b" does with one for each name. Walking on from
        // the last entry seen finds just the new ones and maps them all to this line.
        while (libssh2_knownhost_get(hosts, &entry, last) == 0) {
            collection.lines_[entry] = line.number;
            last = entry;
        }
    }
    return collection;
}

std::size_t Collection::lineOf(const libssh2_knownhost* entry) const {
    // Looked up by address, so only entries of this very collection are found.
    auto found = lines_.find(entry);
    return found == lines_.end() ? 0 : found->second;
}

FileVerdict checkFile(const KnownHostsFile& file, const Collection& collection, const HostLookup& lookup,
                      const HostKey& key) {
    FileVerdict verdict;
    const std::string blob = key.base64();
    for (const auto& line : file.lines) {
        // The key text is compared first, sparing the host match for other keys. The loop does not
        // stop at an authority line, since a @revoked line further down must still win.
        if (line.marker == Marker::Revoked && line.key == blob && patternsTakeHost(line.hosts, lookup)) {
            verdict.kind = FileVerdict::Revoked;
            verdict.line = line.number;
            return verdict;
        }
        if (line.marker == Marker::CertAuthority && patternsTakeHost(line.hosts, lookup))
            verdict.certificateAuthorities = true;
    }
    // Comes after the marker lines, so a key of a type libssh2 does not name can still be found
    // revoked.
    const auto keyType = knownHostKeyType(key.type);
    if (!keyType) {
        verdict.kind = FileVerdict::Failure;
        return verdict;
    }
    libssh2_knownhost* entry = nullptr;
    // The flags say that the key is passed as raw bytes and the name as plain text. A port of -1
    // makes libssh2 compare the bare name alone.
    const int rc = libssh2_knownhost_checkp(collection.get(), lookup.name.c_str(), lookup.port, key.bytes.data(),
                                            key.bytes.size(),
                                            *keyType | LIBSSH2_KNOWNHOST_KEYENC_RAW | LIBSSH2_KNOWNHOST_TYPE_PLAIN,
                                            &entry);
    switch (rc) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: verdict.kind = FileVerdict::Match; break;
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: verdict.kind = FileVerdict::Mismatch; break;
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: verdict.kind = FileVerdict::NotFound; break;
        default: verdict.kind = FileVerdict::Failure; break;
    }
    // For NotFound the line stays 0, as no entry decided.
    if (entry && verdict.kind != FileVerdict::NotFound) verdict.line = collection.lineOf(entry);
    return verdict;
}

std::optional<std::string> hashedName(std::string_view hostText, std::string_view rawSalt) {
    // The host text is hashed byte for byte, with no lowering and no port added, so the caller
    // must pass it in the form that lookups will hash. The 20-byte digest comes out as 28
    // characters.
    auto digest = hmacSha1(hostText, rawSalt);
    if (!digest) return std::nullopt;
    return platform::base64Encode({reinterpret_cast<const std::uint8_t*>(digest->data()), digest->size()});
}

}  // namespace tzssh::hostkeys
