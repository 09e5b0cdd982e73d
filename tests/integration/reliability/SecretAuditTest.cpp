// The audit that keeps secrets out of the log catches a leak wherever the message went, and
// reports it without showing the secret.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"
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

}  // namespace
