// Orders libssh2's host-key algorithms so that the key types a known-hosts file already lists
// for this host come first: otherwise libssh2 may pick a type the file does not hold (it
// prefers ecdsa over ed25519) and a known host looks unknown.

#include <algorithm>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "logging/Log.h"
#include "platform/Base64.h"
#include "platform/Text.h"
#include "session/HostName.h"
#include "session/SessionState.h"

namespace tzssh::detail {

namespace {

const char* algorithmsFor(int keyType) {
    switch (keyType) {
        case LIBSSH2_KNOWNHOST_KEY_ED25519: return "ssh-ed25519";
        case LIBSSH2_KNOWNHOST_KEY_ECDSA_521: return "ecdsa-sha2-nistp521";
        case LIBSSH2_KNOWNHOST_KEY_ECDSA_384: return "ecdsa-sha2-nistp384";
        case LIBSSH2_KNOWNHOST_KEY_ECDSA_256: return "ecdsa-sha2-nistp256";
        case LIBSSH2_KNOWNHOST_KEY_SSHRSA: return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
        case LIBSSH2_KNOWNHOST_KEY_SSHDSS: return "ssh-dss";
        default: return nullptr;
    }
}

}  // namespace

void applyHostKeyPreference(SessionState& s) {
    LIBSSH2_SESSION* raw = s.handle.get();
    if (!s.hostKeyPreferenceFile || !raw) return;
    const auto name = knownHostsName(s.host);
    if (!name) return;
    core::KnownHostsHandle owner(libssh2_knownhost_init(raw));
    LIBSSH2_KNOWNHOSTS* hosts = owner.get();
    if (!hosts) return;
    std::vector<int> known;
    if (libssh2_knownhost_readfile(hosts, s.hostKeyPreferenceFile->c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) >= 0) {
        libssh2_knownhost* entry = nullptr;
        libssh2_knownhost* previous = nullptr;
        while (libssh2_knownhost_get(hosts, &entry, previous) == 0) {
            previous = entry;
            const int keyType = entry->typemask & LIBSSH2_KNOWNHOST_KEY_MASK;
            const auto key = platform::base64Decode<std::vector<unsigned char>>(entry->key ? entry->key : "");
            if (!key || key->empty() || !algorithmsFor(keyType)) continue;
            // Checking the entry's own key tells whether the entry is for this host, hashed or not.
            const int rc = libssh2_knownhost_checkp(hosts, name->c_str(), static_cast<int>(s.port),
                                                    reinterpret_cast<const char*>(key->data()), key->size(),
                                                    LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType,
                                                    nullptr);
            if (rc == LIBSSH2_KNOWNHOST_CHECK_MATCH && std::find(known.begin(), known.end(), keyType) == known.end())
                known.push_back(keyType);
        }
    }
    owner.close();
    if (known.empty()) return;

    const int order[] = {LIBSSH2_KNOWNHOST_KEY_ED25519, LIBSSH2_KNOWNHOST_KEY_ECDSA_521, LIBSSH2_KNOWNHOST_KEY_ECDSA_384,
                         LIBSSH2_KNOWNHOST_KEY_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_SSHRSA, LIBSSH2_KNOWNHOST_KEY_SSHDSS};
    std::string preferred, rest;
    for (int keyType : order) {
        std::string& target = std::find(known.begin(), known.end(), keyType) != known.end() ? preferred : rest;
        if (!target.empty()) target += ',';
        target += algorithmsFor(keyType);
    }
    // Only names this libssh2 build knows: it drops unknown ones itself with an overlapping
    // memcpy, which is undefined behaviour.
    std::vector<std::string> supported;
    {
        core::Libssh2Memory<const char*> algorithms(raw);
        const int count = libssh2_session_supported_algs(raw, LIBSSH2_METHOD_HOSTKEY, algorithms.out());
        for (int i = 0; i < count; ++i) supported.emplace_back(algorithms.get()[i]);
    }
    auto keepSupported = [&](const std::string& names) {
        std::string kept;
        for (const std::string_view name : platform::split(names, ',')) {
            if (!name.empty() && std::find(supported.begin(), supported.end(), name) != supported.end())
                kept += (kept.empty() ? "" : ",") + std::string(name);
        }
        return kept;
    };
    preferred = keepSupported(preferred);
    rest = keepSupported(rest);
    if (preferred.empty()) return;
    // Known types first; the others stay acceptable so a changed key still shows up as a mismatch.
    const std::string list = rest.empty() ? preferred : preferred + "," + rest;
    libssh2_session_method_pref(raw, LIBSSH2_METHOD_HOSTKEY, list.c_str());
    TZ_LOG_VERBOSE("Host key algorithms preferred from known hosts: ", preferred);
}

}  // namespace tzssh::detail
