#include <tzssh/TzSSHSession.h>

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "auth/RsaLogin.h"
#include "core/Errors.h"
#include "core/Listener.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Utf8.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

// Our copies of passwords, passphrases and answers must not linger in freed memory.
void wipe(std::string& secret) noexcept {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
}

// A NUL-terminated copy of a secret for libssh2 calls that need one; wiped when it goes.
class SecretCopy {
public:
    explicit SecretCopy(std::string_view text) : text_(text) {}
    ~SecretCopy() { wipe(text_); }
    SecretCopy(const SecretCopy&) = delete;
    SecretCopy& operator=(const SecretCopy&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

unsigned int byteLength(const std::string& text) { return static_cast<unsigned int>(text.size()); }

// A server may send bytes that are not UTF-8; keep what is readable rather than drop the prompt.
std::string promptText(const char* bytes, unsigned int length) {
    if (!bytes || length == 0) return {};
    const std::string_view raw(bytes, length);
    return platform::lossyUtf8(raw);
}

// libssh2 calls this from inside libssh2_userauth_keyboard_interactive_ex, with the session
// lock held by the logging-in thread. Nothing may be thrown back into libssh2.
void kbCallback(const char* /*name*/, int /*nameLength*/, const char* /*instruction*/, int /*instructionLength*/,
                int numPrompts, const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
    auto* session = abstract ? static_cast<TzSSHSession*>(*abstract) : nullptr;
    if (!prompts || !responses) return;
    for (int i = 0; i < numPrompts; ++i) {
        responses[i].text = nullptr;
        responses[i].length = 0;
        std::string answer;
        auto answered = core::callListener("the keyboard-interactive responder", [&] {
            const std::string prompt = promptText(prompts[i].text, prompts[i].length);
            return session ? session->keyboardInteractiveRequest(prompt) : std::string();
        });
        if (answered) {
            answer = std::move(*answered);
        } else {
            TZ_LOG_WARN("Keyboard-interactive responder failed, answering with an empty string");
        }
        // libssh2 releases each answer with free().
        auto* copy = static_cast<char*>(std::malloc(answer.size() + 1));
        if (copy) {
            std::memcpy(copy, answer.data(), answer.size());
            copy[answer.size()] = '\0';
            responses[i].text = copy;
            responses[i].length = byteLength(answer);
        }
        wipe(answer);
    }
}

}  // namespace

namespace {

std::vector<std::string> splitMethods(const std::string& text) {
    std::vector<std::string> methods;
    for (const std::string_view method : platform::split(text, ',')) methods.emplace_back(method);
    return methods;
}

bool contains(const std::vector<std::string>& methods, const std::string& method) {
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

bool loggedIn(core::SessionLock& lock) { return lock.raw() && libssh2_userauth_authenticated(lock.raw()) == 1; }

// The list this connection already got for the current user, or null.
detail::SessionState::MethodList* knownMethods(detail::SessionState& s, core::SessionLock& lock) {
    if (!s.methodList || !lock.raw() || !lock.isCurrent(s.methodList->epoch) ||
        s.methodList->user != s.username.value_or(""))
        return nullptr;
    return &*s.methodList;
}

void logMethods(const std::vector<std::string>& methods) {
    std::string text;
    for (const auto& m : methods) text += (text.empty() ? "" : ",") + m;
    TZ_LOG_VERBOSE("User auth list: ", detail::fromPeer(text));
}

// One "none" request to the server.
std::optional<std::vector<std::string>> askForMethods(TzSSHSession& session, core::SessionLock& lock) {
    auto& s = detail_state(session);
    const char* list = nullptr;
    // After a successful login a server ignores further requests, so asking would wait forever.
    LIBSSH2_SESSION* raw = lock.raw();
    const std::string user = s.username.value_or("");
    if (raw && !loggedIn(lock)) list = libssh2_userauth_list(raw, user.c_str(), byteLength(user));
    if (!list) {
        TZ_LOG_INFO("Failed to get authentication method for host ", s.host, ":", s.port);
        return std::nullopt;
    }
    auto methods = splitMethods(platform::decodeUtf8(list, std::strlen(list)).value_or(""));
    s.methodList = detail::SessionState::MethodList{lock.epoch(), user, methods, false};
    logMethods(methods);
    return methods;
}

// A login's question whether the server offers `method`: a method of the list known on this
// connection goes ahead without asking again, also after a failed attempt (sshd counts every
// further "none" request as one).
bool offersMethod(TzSSHSession& session, core::SessionLock& lock, const std::string& method) {
    auto& s = detail_state(session);
    if (loggedIn(lock)) {
        askForMethods(session, lock);  // logs why there is no list
        return false;
    }
    if (auto* known = knownMethods(s, lock)) {
        if (contains(known->methods, method)) return true;
        if (!known->stale) return false;
    }
    auto methods = askForMethods(session, lock);
    return methods && contains(*methods, method);
}

// After a refused attempt the list may have changed (a partial success names what is left).
void noteFailedAttempt(TzSSHSession& session, core::SessionLock& lock) {
    if (auto* known = knownMethods(detail_state(session), lock)) known->stale = true;
}

// libssh2 1.10 drops the partial-success flag of a refusal. A key the server accepted (no
// "Username/PublicKey combination invalid") whose signed request is then refused is what
// sshd's AuthenticationMethods "publickey,password" answers: the list the server gives now
// tells a partial success from a refused signature. True when it was one (then logged and
// put into libssh2's last error).
bool partialSuccess(TzSSHSession& session, core::SessionLock& lock, int rc) {
    if (rc != LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) return false;
    if (core::lastLibssh2Error(lock.raw()).description.rfind("Invalid signature", 0) != 0) return false;
    auto* known = knownMethods(detail_state(session), lock);
    const auto before = known ? std::optional(known->methods) : std::nullopt;
    const auto now = askForMethods(session, lock);
    if (!now || now == before) return false;
    std::string next;
    for (const auto& method : *now) next += (next.empty() ? "" : ",") + method;
    const std::string text = "Partial success: the server accepted the public key and asks next for " + next;
    TZ_LOG_INFO(detail::fromPeer(text));
    libssh2_session_set_last_error(lock.raw(), LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED, text.c_str());
    return true;
}

// The ending that every libssh2 login shares.
bool finishLogin(TzSSHSession& session, core::SessionLock& lock, int rc, const char* failure, const char* success) {
    if (rc != 0) {
        noteFailedAttempt(session, lock);
        if (partialSuccess(session, lock, rc)) return false;
        TZ_LOG_ERROR(failure, rc);
        return false;
    }
    TZ_LOG_VERBOSE(success);
    return session.isAuthorized();
}

}  // namespace

std::optional<std::vector<std::string>> TzSSHSession::supportedAuthenticationMethods() {
    core::SessionLock lock(*this);
    if (auto* known = knownMethods(detail_state(*this), lock); known && !known->stale && !loggedIn(lock)) {
        logMethods(known->methods);
        return known->methods;
    }
    return askForMethods(*this, lock);
}

bool TzSSHSession::supportsAuthenticationMethod(const std::string& method) {
    core::SessionLock lock(*this);
    return offersMethod(*this, lock, method);
}

bool TzSSHSession::isAuthorized() const {
    core::SessionLock lock(const_cast<TzSSHSession&>(*this));
    return lock.raw() && libssh2_userauth_authenticated(lock.raw()) == 1;
}

bool TzSSHSession::authenticateByPassword(const std::optional<std::string>& password) {
    return password && authenticateByPassword(std::string_view(*password));
}

bool TzSSHSession::authenticateByPassword(std::string_view password) {
    core::SessionLock lock(*this);
    if (detail_state(*this).hostKeyChanged) {
        TZ_LOG_ERROR("Password authentication is disabled to avoid man-in-the-middle attacks.");
        return false;
    }
    if (!offersMethod(*this, lock, "password")) return false;
    auto& s = detail_state(*this);
    const std::string user = s.username.value_or("");
    // libssh2 takes the text with its length: the caller's bytes are used as they are.
    const int rc = libssh2_userauth_password_ex(lock.raw(), user.c_str(), byteLength(user), password.data(),
                                                static_cast<unsigned int>(password.size()), nullptr);
    return finishLogin(*this, lock, rc, "Password authentication failed with reason ", "Password authentication succeeded.");
}

bool TzSSHSession::authenticateByPublicKey(const std::optional<std::string>& publicKeyPath,
                                           const std::string& privateKeyPath,
                                           const std::optional<std::string>& passphrase) {
    return authenticateByPublicKey(publicKeyPath, privateKeyPath,
                                   passphrase ? std::string_view(*passphrase) : std::string_view());
}

bool TzSSHSession::authenticateByPublicKey(const std::optional<std::string>& publicKeyPath,
                                           const std::string& privateKeyPath, std::string_view passphrase) {
    core::SessionLock lock(*this);
    if (!offersMethod(*this, lock, "publickey")) return false;
    auto& s = detail_state(*this);
    const std::string user = s.username.value_or("");
    const SecretCopy secret(passphrase);
    std::optional<std::string> publicKey;
    if (publicKeyPath) publicKey = platform::expandTilde(*publicKeyPath);
    const std::string privateKey = platform::expandTilde(privateKeyPath);
    // RSA keys go out with SHA-2 signatures first; libssh2's own call is the fallback.
    const int rc = auth::logInWithKeyFile(lock.raw(), user, privateKey, secret.text(), publicKey, [&] {
        return libssh2_userauth_publickey_fromfile_ex(lock.raw(), user.c_str(), byteLength(user),
                                                      publicKey ? publicKey->c_str() : nullptr, privateKey.c_str(),
                                                      secret.text().c_str());
    });
    return finishLogin(*this, lock, rc, "Public key authentication failed with reason ", "Public key authentication succeeded.");
}

bool TzSSHSession::authenticateByInMemoryPublicKey(const std::optional<std::string>& publicKey,
                                                   const std::string& privateKey,
                                                   const std::optional<std::string>& passphrase) {
    return authenticateByInMemoryPublicKey(publicKey, std::string_view(privateKey),
                                           passphrase ? std::string_view(*passphrase) : std::string_view());
}

bool TzSSHSession::authenticateByInMemoryPublicKey(const std::optional<std::string>& publicKey,
                                                   std::string_view privateKey, std::string_view passphrase) {
    core::SessionLock lock(*this);
    if (!offersMethod(*this, lock, "publickey")) return false;
    auto& s = detail_state(*this);
    const std::string user = s.username.value_or("");
    const SecretCopy secret(passphrase);
    const int rc = auth::logInWithKeyText(lock.raw(), user, privateKey, secret.text(), publicKey, [&] {
        return libssh2_userauth_publickey_frommemory(lock.raw(), user.c_str(), user.size(),
                                                     publicKey ? publicKey->data() : nullptr,
                                                     publicKey ? publicKey->size() : 0, privateKey.data(),
                                                     privateKey.size(), secret.text().c_str());
    });
    return finishLogin(*this, lock, rc, "Public key authentication failed with reason ", "Public key authentication succeeded.");
}

bool TzSSHSession::authenticateByKeyboardInteractive() { return authenticateByKeyboardInteractiveUsingBlock(nullptr); }

bool TzSSHSession::authenticateByKeyboardInteractiveUsingBlock(KeyboardInteractiveBlock responder) {
    core::SessionLock lock(*this);
    if (detail_state(*this).hostKeyChanged) {
        TZ_LOG_ERROR("Keyboard-interactive authentication is disabled to avoid man-in-the-middle attacks.");
        return false;
    }
    if (!offersMethod(*this, lock, "keyboard-interactive")) return false;
    auto& s = detail_state(*this);
    const std::string user = s.username.value_or("");
    setKbAuthenticationBlock(std::move(responder));
    // Nothing can throw past this call: kbCallback catches whatever the responder throws.
    const int rc = libssh2_userauth_keyboard_interactive_ex(lock.raw(), user.c_str(), byteLength(user), &kbCallback);
    setKbAuthenticationBlock(nullptr);
    return finishLogin(*this, lock, rc, "Keyboard-interactive authentication failed with reason ",
                       "Keyboard-interactive authentication succeeded.");
}

std::string TzSSHSession::keyboardInteractiveRequest(const std::string& prompt) {
    TZ_LOG_VERBOSE("Server request '", detail::fromPeer(prompt), "'");
    if (auto block = kbAuthenticationBlock()) return block(prompt).value_or("");
    if (auto listener = delegate().lock()) {
        if (auto answer = listener->sessionKeyboardInteractiveRequest(*this, prompt)) return std::move(*answer);
    }
    TZ_LOG_WARN("Keyboard interactive requires a delegate that responds to session:keyboardInteractiveRequest: or a block!");
    return {};
}

bool TzSSHSession::connectToAgent() {
    core::SessionLock lock(*this);
    if (!offersMethod(*this, lock, "publickey")) return false;
    auto& s = detail_state(*this);
    // The handle of an earlier call on this connection holds an open agent socket: release it.
    s.agent.close();
    s.agent.reset(libssh2_agent_init(lock.raw()));
    LIBSSH2_AGENT* agent = s.agent.get();
    if (!agent) {
        TZ_LOG_ERROR("Could not start a new agent");
        return false;
    }
    if (libssh2_agent_connect(agent) != 0) {
        TZ_LOG_ERROR("Failed connection to agent");
        return false;
    }
    if (libssh2_agent_list_identities(agent) != 0) {
        TZ_LOG_ERROR("Failed to request agent identities");
        return false;
    }
    const std::string user = s.username.value_or("");
    auth::AgentSigner signer(auth::agentSocketPath(agent));
    libssh2_agent_publickey* previous = nullptr;
    for (;;) {
        libssh2_agent_publickey* identity = nullptr;
        if (libssh2_agent_get_identity(agent, &identity, previous) != 0) {
            if (previous) noteFailedAttempt(*this, lock);
            TZ_LOG_ERROR("Failed to find a valid identity for the agent");
            return false;
        }
        const auto plain = [&] { return libssh2_agent_userauth(agent, user.c_str(), identity); };
        if (auth::logInWithAgentIdentity(lock.raw(), user, {identity->blob, identity->blob_len}, signer, plain) == 0)
            return isAuthorized();
        previous = identity;
    }
}

}  // namespace tzssh
