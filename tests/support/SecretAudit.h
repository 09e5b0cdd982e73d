#pragma once

// Proof that no secret reaches a log message. Tests register the passwords, passphrases, key
// texts and keyboard-interactive answers they use; every message the shared logger delivers
// through LogCapture, or through the audit sink installed for the whole run while no
// LogCapture is active, is checked against them. A test binary with a finding fails at the end
// (in the global tear-down), naming the test and the message with every secret masked: the
// secret itself is never printed.

#include <cstddef>
#include <string>
#include <vector>

namespace tzssh::test {

/// Texts shorter than this are not audited: they turn up in ordinary log lines ("pw", "x").
inline constexpr std::size_t kMinimumSecretLength = 8;

/// Registers a secret for the rest of the run. Key texts (PEM or OpenSSH private keys) are
/// also registered line by line, so that a single leaked line of a key counts. Thread-safe.
void registerSecret(const std::string& secret);
/// Registers the private key text of a file (and its lines); a missing file is ignored.
void registerSecretFile(const std::string& path);

/// Checks one delivered log message; called by the sinks of the test support. Thread-safe.
void auditLogMessage(const std::string& message);

/// Findings so far, each "<test>: <message with every secret masked>".
std::vector<std::string> secretFindings();
/// Drops the findings after the first `keep`: only for the audit's own test, which leaks on
/// purpose.
void discardSecretFindings(std::size_t keep);

/// Number of secrets being audited (the fixtures register theirs as they start).
std::size_t registeredSecretCount();
/// True when `text` is audited (registered, or a line of a registered key text).
bool isAuditedSecret(const std::string& text);

/// While it lives, every block the program frees through operator delete is searched for
/// `secret` (whole), so a copy the library made and did not wipe shows. A test binary that
/// uses it routes its operator delete through `auditFreedBlock` (SecretAuditTest.cpp does).
/// Only C++ allocations are seen: libssh2 frees its own copies with free(). One at a time.
class FreedSecretScan {
public:
    explicit FreedSecretScan(const std::string& secret);
    ~FreedSecretScan();
    FreedSecretScan(const FreedSecretScan&) = delete;
    FreedSecretScan& operator=(const FreedSecretScan&) = delete;
    /// Freed blocks that held the secret so far.
    std::size_t findings() const;

private:
    char secret_[256];
    std::size_t length_;
};

/// Called by the binary's operator delete for each block before it is freed.
void auditFreedBlock(const void* block, std::size_t size) noexcept;

}  // namespace tzssh::test
