// The audit that keeps secrets out of the log catches a leak wherever the message went, and
// reports it without showing the secret; and no copy of a secret the library made is freed
// without being wiped.

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"
#include "support/RsaKeyFiles.h"
#include "support/ScriptedServer.h"
#include "support/SecretAudit.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The second line of a key text: base64 of the key itself.
std::string keyLine(const std::string& keyText) {
    std::istringstream lines(keyText);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    return line;
}

TEST(SecretAudit, FixtureKeysAndPassphraseAreAudited) {
    auto& server = sharedSshd();
    for (const auto& key : {server.clientKey("ed25519"), server.clientKey("ecdsa", true), server.unauthorizedClientKey()}) {
        const std::string text = readFile(key);
        EXPECT_TRUE(isAuditedSecret(text)) << key;
        EXPECT_TRUE(isAuditedSecret(keyLine(text))) << key;
    }
    EXPECT_TRUE(isAuditedSecret(kKeyPassphrase));
    EXPECT_FALSE(isAuditedSecret("-----BEGIN OPENSSH PRIVATE KEY-----"));
}

TEST(SecretAudit, LeaksThroughEitherSinkAreFoundAndReportedMasked) {
    // Made-up secrets only: the suite's sink passes messages on to the system log.
    const std::string keyText =
        "-----BEGIN OPENSSH PRIVATE KEY-----\n"
        "QXVkaXQgb25seSwgbm90IGEga2V5OiBmaXJzdCBsaW5lIG9mIHRoZSBtYWRlLXVwIGtl\n"
        "eSB0ZXh0LCBzZWNvbmQgbGluZSBvZiB0aGUgbWFkZS11cCBrZXkgdGV4dCwgdGhpcmQg\n"
        "-----END OPENSSH PRIVATE KEY-----\n";
    const std::string password = "Audit-only-password-4e1d";
    registerSecret(keyText);
    registerSecret(password);
    registerSecret("short");  // below the minimum: not audited
    const std::string line = keyLine(keyText);
    ASSERT_TRUE(isAuditedSecret(line));
    EXPECT_FALSE(isAuditedSecret("short"));

    auto& logger = TzSSHLogger::sharedLogger();
    const std::size_t before = secretFindings().size();
    logger.logError("through the suite's sink: " + line);
    logger.flush();
    {
        LogCapture logs;
        logger.logVerbose("through a capture: " + keyText);
        logger.logInfo("another: [" + password + "]");
        logger.logInfo("a short text is no finding");
        logs.entries();
    }
    const auto findings = secretFindings();
    discardSecretFindings(before);  // these leaks were on purpose

    ASSERT_EQ(findings.size(), before + 3);
    const std::string name = "SecretAudit.LeaksThroughEitherSinkAreFoundAndReportedMasked";
    for (std::size_t i = before; i < findings.size(); ++i) {
        const auto& f = findings[i];
        EXPECT_EQ(f.find(line), std::string::npos);
        EXPECT_EQ(f.find(password), std::string::npos);
        EXPECT_EQ(f.rfind(name + ": ", 0), 0u) << "the finding names its test";
        EXPECT_NE(f.find("<secret>"), std::string::npos);
    }
    EXPECT_EQ(findings[before + 1], name + ": TzSSH: through a capture: <secret>");
    EXPECT_EQ(findings[before + 2], name + ": TzSSH: another: [<secret>]");
    EXPECT_EQ(secretFindings().size(), before);
}

// A plain std::string password or passphrase used to become a temporary
// std::optional<std::string> that was freed unwiped. Each secret here is longer than a string
// keeps inside itself, so every copy of it lives on the heap.
TEST(SecretAudit, NoCopyOfAPasswordPassphraseOrAnswerIsFreedUnwiped) {
    const std::string password = "Freed-memory audit password, 40 bytes!!";
    const std::string answer = "Freed-memory audit answer for the prompt";
    ScriptedServer passwordServer("password", {{"password", password}});
    ScriptedServer kbServer("kbdint", {{"prompts", "Answer: "}, {"answers", answer}});
    auto& sshd = sharedSshd();
    const std::string keyFile = sshd.clientKey("ecdsa", true);
    const std::string keyText = readFile(keyFile);
    struct Case {
        const char* name;
        std::string secret;
        std::function<std::shared_ptr<TzSSHSession>()> connect;
        std::function<bool(TzSSHSession&)> logIn;
    };
    auto at = [](const ScriptedServer& server) {
        return [&server] {
            auto s = TzSSHSession::create(server.host(), server.port(), std::string("tester"));
            return s->connect() ? s : nullptr;
        };
    };
    auto atServer = [](const SshdServer& server) {
        return [&server] {
            auto s = TzSSHSession::create(server.host(), server.port(), server.user());
            return s->connect() ? s : nullptr;
        };
    };
    auto atSshd = atServer(sshd);
    // RSA keys take the library's own reader and signer (OpenSSH format, PEM through OpenSSL).
    const auto& rsaKeys = rsaKeyFiles();
    SshdServer rsaSshd(SshdOptions{{"ed25519"}, ""});
    writeFile(rsaSshd.file("authorized_keys"),
              readFile(rsaSshd.file("authorized_keys")) + readFile(rsaKeys.publicKey), 0600);
    auto atRsaSshd = atServer(rsaSshd);
    const std::string rsaPemText = readFile(rsaKeys.pemEncrypted);
    const std::string passphrase = kKeyPassphrase;
    const Case cases[] = {
        {"password", password, at(passwordServer), [&](TzSSHSession& s) { return s.authenticateByPassword(password); }},
        {"key file passphrase", passphrase, atSshd,
         [&](TzSSHSession& s) { return s.authenticateByPublicKey(std::nullopt, keyFile, passphrase); }},
        {"key text passphrase", passphrase, atSshd,
         [&](TzSSHSession& s) { return s.authenticateByInMemoryPublicKey(std::nullopt, keyText, passphrase); }},
        {"RSA key file passphrase, OpenSSH format", passphrase, atRsaSshd,
         [&](TzSSHSession& s) { return s.authenticateByPublicKey(std::nullopt, rsaKeys.opensshEncrypted, passphrase); }},
        {"RSA key text passphrase, PEM", passphrase, atRsaSshd,
         [&](TzSSHSession& s) { return s.authenticateByInMemoryPublicKey(std::nullopt, rsaPemText, passphrase); }},
        {"keyboard-interactive answer", answer, at(kbServer),
         [&](TzSSHSession& s) {
             return s.authenticateByKeyboardInteractiveUsingBlock(
                 [&](const std::string&) { return std::optional<std::string>(answer); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = c.connect();
        ASSERT_TRUE(session);
        std::size_t findings = 0;
        {
            FreedSecretScan scan(c.secret);
            EXPECT_TRUE(c.logIn(*session));
            findings = scan.findings();
        }
        EXPECT_EQ(findings, 0u) << "freed blocks still holding the secret";
        session->disconnect();
    }
}

}  // namespace
