#include "support/TestKeys.h"

#include <sstream>
#include <stdexcept>

#include "support/SecretAudit.h"
#include "support/TestUtil.h"

namespace tzssh::test {

void generateKeyPair(const std::string& type, const std::string& path, const std::string& passphrase,
                     const std::string& comment) {
    const std::string bits = type == "ecdsa" ? " -b 256" : type == "rsa" ? " -b 2048" : "";
    const auto result = runCommand("ssh-keygen -q -t " + type + bits + " -N " + shellQuote(passphrase) + " -C " +
                                   shellQuote(comment) + " -f " + shellQuote(path));
    if (result.status != 0) throw std::runtime_error("ssh-keygen failed for " + path + "\n" + result.output);
    registerSecretFile(path);
}

std::string publicKeyText(const std::string& publicKeyPath) {
    std::istringstream in(readFile(publicKeyPath));
    std::string keyType, base64;
    in >> keyType >> base64;
    return keyType + " " + base64;
}

ClientKeys::ClientKeys(std::string dir, std::vector<std::string> types) : dir_(std::move(dir)), types_(std::move(types)) {
    registerSecret(kKeyPassphrase);
    for (const auto& type : types_) {
        generateKeyPair(type, key(type));
        generateKeyPair(type, key(type, true), kKeyPassphrase);
        authorized_ += readFile(key(type) + ".pub") + readFile(key(type, true) + ".pub");
    }
    generateKeyPair("ed25519", unauthorized(), "", "stranger");
}

std::string ClientKeys::key(const std::string& type, bool withPassphrase) const {
    return dir_ + "/id_" + type + (withPassphrase ? "_pass" : "");
}

}  // namespace tzssh::test
