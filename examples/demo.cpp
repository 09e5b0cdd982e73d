// The README demo: connects to a server, shows what it learns and disconnects.
// usage: demo HOST PORT USER PRIVATE_KEY WORK_DIR
#include <tzssh/TzSSH.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

class AcceptingListener : public tzssh::TzSSHSessionDelegate {
public:
    bool sessionShouldConnectToHostWithFingerprint(tzssh::TzSSHSession&,
                                                   const std::optional<std::string>& fingerprint) override {
        std::cout << "listener: accepting host key " << fingerprint.value_or("(none)") << "\n";
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PRIVATE_KEY WORK_DIR\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], user = argv[3], key = argv[4], work = argv[5];
    const long port = std::stol(argv[2]);
    auto& logger = tzssh::TzSSHLogger::sharedLogger();
    logger.setLogLevel(tzssh::LogLevelInfo);
    logger.setLogBlock([](std::uint64_t, const std::string& message) { std::cout << "  log: " << message << "\n"; });

    auto listener = std::make_shared<AcceptingListener>();
    auto session = tzssh::TzSSHSession::create(host, port, user);
    session->setDelegate(listener);
    if (!session->connect()) {
        logger.flush();
        std::cout << "connect failed\n";
        return 1;
    }
    logger.flush();
    std::cout << "connected to " << host << ":" << port << "\n"
              << "server banner: " << session->remoteBanner().value_or("(none)") << "\n"
              << "MD5 fingerprint:  " << session->fingerprint(tzssh::HostKeyHashMD5).value_or("(none)") << "\n"
              << "SHA1 fingerprint: " << session->fingerprint(tzssh::HostKeyHashSHA1).value_or("(none)") << "\n";
    session->disconnect();
    logger.flush();
    std::cout << "disconnected\n";
    return 0;
}
