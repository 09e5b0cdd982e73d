#include "support/SecretAudit.h"

#include <string.h>  // explicit_bzero, memmem

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <tzssh/TzSSHLogger.h>

#include "support/TestUtil.h"

namespace tzssh::test {

namespace {

struct Registry {
    std::mutex mutex;
    std::set<std::string> secrets;
    std::vector<std::string> findings;
};

// Function-local so that fixtures built during static initialisation find it ready.
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: the logger thread may audit during exit
    return *r;
}

std::string masked(std::string text, const std::set<std::string>& secrets) {
    // Longest first, so that a key's lines do not break up the mask of the whole key.
    std::vector<std::string> ordered(secrets.begin(), secrets.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& secret : ordered) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
            text.replace(at, secret.size(), "<secret>");
    }
    constexpr std::size_t kShown = 400;
    if (text.size() > kShown) text = text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " bytes)";
    return text;
}

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return "(outside any test)";
    return std::string(info->test_suite_name()) + "." + info->name();
}

void addLocked(Registry& r, const std::string& secret) {
    if (secret.size() >= kMinimumSecretLength) r.secrets.insert(secret);
}

// For the whole run: audits what reaches the logger while no LogCapture has the sink. The
// default sink (standard error on a machine without syslog) gets the messages only with
// TZSSH_TEST_LOG=1, so a failed test's output stays readable.
class SecretAuditEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto& logger = TzSSHLogger::sharedLogger();
        logger.flush();
        previous_ = logger.logBlock();
        logger.setLogLevel(LogLevelVerbose);
        const char* wanted = std::getenv("TZSSH_TEST_LOG");
        LogBlock forward = wanted && std::string(wanted) == "1" ? previous_ : LogBlock();
        logger.setLogBlock([forward](std::uint64_t level, const std::string& message) {
            auditLogMessage(message);
            if (forward) forward(level, message);
        });
    }

    void TearDown() override {
        auto& logger = TzSSHLogger::sharedLogger();
        logger.flush();
        logger.setLogBlock(previous_);
        const auto findings = secretFindings();
        if (findings.empty()) return;
        std::ostringstream text;
        text << findings.size() << " log message(s) held a registered secret:\n";
        for (const auto& f : findings) text << "  " << f << "\n";
        ADD_FAILURE() << text.str();
    }

private:
    LogBlock previous_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SecretAuditEnvironment);

}  // namespace

void registerSecret(const std::string& secret) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    addLocked(r, secret);
    if (secret.find("-----BEGIN ") == std::string::npos) return;
    // One leaked line of a key is a leak too; the armour lines and PEM headers are no secret.
    std::istringstream lines(secret);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 16 || line.rfind("-----", 0) == 0 || line.find(':') != std::string::npos) continue;
        addLocked(r, line);
    }
}

void registerSecretFile(const std::string& path) {
    const std::string text = readFile(path);
    if (!text.empty()) registerSecret(text);
}

void auditLogMessage(const std::string& message) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const bool leaked = std::any_of(r.secrets.begin(), r.secrets.end(),
                                    [&](const std::string& s) { return message.find(s) != std::string::npos; });
    if (leaked) r.findings.push_back(currentTestName() + ": " + masked(message, r.secrets));
}

std::vector<std::string> secretFindings() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.findings;
}

void discardSecretFindings(std::size_t keep) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.findings.size() > keep) r.findings.resize(keep);
}

std::size_t registeredSecretCount() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.secrets.size();
}

namespace {
// The armed scan's secret; read by every operator delete of the binary, so only atomics.
std::atomic<const char*> scanSecret{nullptr};
std::atomic<std::size_t> scanLength{0};
std::atomic<std::size_t> scanFindings{0};
}  // namespace

FreedSecretScan::FreedSecretScan(const std::string& secret) : length_(std::min(secret.size(), sizeof secret_)) {
    std::memcpy(secret_, secret.data(), length_);
    scanFindings = 0;
    scanLength = length_;
    scanSecret = secret_;
}

FreedSecretScan::~FreedSecretScan() {
    scanSecret = nullptr;
    explicit_bzero(secret_, sizeof secret_);
}

std::size_t FreedSecretScan::findings() const { return scanFindings.load(); }

void auditFreedBlock(const void* block, std::size_t size) noexcept {
    const char* secret = scanSecret.load(std::memory_order_acquire);
    if (!secret || !block) return;
    const std::size_t length = scanLength.load();
    if (length && size >= length && memmem(block, size, secret, length)) ++scanFindings;
}

bool isAuditedSecret(const std::string& text) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.secrets.count(text) > 0;
}

}  // namespace tzssh::test
