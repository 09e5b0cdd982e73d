// Orders libssh2's host-key algorithms so that the key types the known-hosts files already
// list for this host come first: otherwise libssh2 may pick a type the files do not hold (it
// prefers ecdsa over ed25519) and a known host looks unknown.

#include <algorithm>
#include <string>
#include <vector>

#include "core/Handles.h"
#include "hostkeys/Verification.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace tzssh::hostkeys {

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

void addTypes(std::vector<int>& into, const std::vector<int>& types) {
    for (int type : types)
        if (std::find(into.begin(), into.end(), type) == into.end()) into.push_back(type);
}

}  // namespace

PreparedCheck prepareCheck(const TzSSHHostKeyPolicy& policy, HostLookup lookup,
                           const std::optional<std::string>& preferenceFile, double deadline) {
    PreparedCheck check;
    check.policy = policy;
    if (policy.hostKeyAlias()) lookup = HostLookup{*policy.hostKeyAlias(), -1};
    check.lookup = lookup;
    if (policy.check() != HostKeyCheckAskListener) {
        for (const auto& path : policy.knownHostsFiles()) {
            check.files.push_back(readKnownHostsFile(platform::expandTilde(path)));
            bool complete = true;
            addTypes(check.knownTypes, knownKeyTypes(check.files.back(), lookup, deadline, &complete));
            check.complete = check.complete && complete;
        }
    }
    if (preferenceFile) {
        bool complete = true;
        addTypes(check.knownTypes, knownKeyTypes(readKnownHostsFile(*preferenceFile), lookup, deadline, &complete));
        check.complete = check.complete && complete;
    }
    return check;
}

std::string preferenceList(LIBSSH2_SESSION* raw, const std::vector<int>& known) {
    if (!raw || known.empty()) return {};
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
    if (preferred.empty()) return {};
    TZ_LOG_VERBOSE("Host key algorithms preferred from known hosts: ", preferred);
    // Known types first; the others stay acceptable so a changed key still shows up as a mismatch.
    return rest.empty() ? preferred : preferred + "," + rest;
}

}  // namespace tzssh::hostkeys
