#include <tzssh/TzSSH.h>

#include <iostream>

int main() {
    auto session = tzssh::TzSSHSession::create("127.0.0.1:2222", std::string("nobody"));
    auto url = tzssh::TzSSHSession::URLForHost("[::1]:2200");
    const bool ok = session->port() == 2222 && url && url->host == "::1" && !session->isConnected();
    std::cout << (ok ? "consumer ok" : "consumer FAILED") << "\n";
    return ok ? 0 : 1;
}
