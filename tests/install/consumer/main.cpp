#include <tzssh/TzSSH.h>

#include <iostream>
#include <string>

int main() {
    auto session = tzssh::TzSSHSession::create("127.0.0.1:2222", std::string("nobody"));
    auto url = tzssh::TzSSHSession::URLForHost("[::1]:2200");
    const bool ok = session->port() == 2222 && url && url->host == "::1" && !session->isConnected();
    // The header the program was built with is the version its package announced.
    const bool versionOk = std::string(tzssh::kVersionString) == EXPECTED_VERSION &&
                           std::to_string(TZSSH_VERSION_MAJOR) + "." + std::to_string(TZSSH_VERSION_MINOR) + "." +
                                   std::to_string(TZSSH_VERSION_PATCH) ==
                               EXPECTED_VERSION;
    std::cout << (ok && versionOk ? "consumer ok" : "consumer FAILED") << " " << tzssh::kVersionString << "\n";
    return ok && versionOk ? 0 : 1;
}
