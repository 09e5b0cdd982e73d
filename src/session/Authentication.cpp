#include <tzssh/TzSSHSession.h>

#include <cstring>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

// The ending that every libssh2 login shares.
bool finishLogin(TzSSHSession& session, int rc, const char* failure, const char* success) {
    if (rc != 0) {
        TZ_LOG_ERROR(failure, rc);
        return false;
    }
    TZ_LOG_VERBOSE(success);
    return session.isAuthorized();
}

}  // namespace

std::optional<std::vector<std::string>> TzSSHSession::supportedAuthenticationMethods() {
    detail::SessionLock guard(*this);
    auto& s = detail_state(*this);
    const char* list = nullptr;
    if (s.session) {
        const std::string user = s.username.value_or("");
        list = libssh2_userauth_list(s.session, user.c_str(), static_cast<unsigned int>(user.size()));
    }
    if (!list) {
        TZ_LOG_INFO("Failed to get authentication method for host ", s.host, ":", s.port);
        return std::nullopt;
    }
    const std::string text = platform::decodeUtf8(list, std::strlen(list)).value_or("");
    TZ_LOG_VERBOSE("User auth list: ", text);
    std::vector<std::string> methods;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        methods.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return methods;
}

bool TzSSHSession::supportsAuthenticationMethod(const std::string& method) {
    auto methods = supportedAuthenticationMethods();
    if (!methods) return false;
    for (const auto& m : *methods)
        if (m == method) return true;
    return false;
}

bool TzSSHSession::isAuthorized() const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    return s.session && libssh2_userauth_authenticated(s.session) == 1;
}

bool TzSSHSession::authenticateByPublicKey(const std::optional<std::string>& publicKeyPath,
                                           const std::string& privateKeyPath,
                                           const std::optional<std::string>& passphrase) {
    detail::SessionLock guard(*this);
    if (!supportsAuthenticationMethod("publickey")) return false;
    auto& s = detail_state(*this);
    const std::string user = s.username.value_or("");
    const std::string secret = passphrase.value_or("");
    std::optional<std::string> publicKey;
    if (publicKeyPath) publicKey = platform::expandTilde(*publicKeyPath);
    const std::string privateKey = platform::expandTilde(privateKeyPath);
    const int rc = libssh2_userauth_publickey_fromfile_ex(s.session, user.c_str(), static_cast<unsigned int>(user.size()),
                                                          publicKey ? publicKey->c_str() : nullptr, privateKey.c_str(),
                                                          secret.c_str());
    return finishLogin(*this, rc, "Public key authentication failed with reason ", "Public key authentication succeeded.");
}

}  // namespace tzssh
