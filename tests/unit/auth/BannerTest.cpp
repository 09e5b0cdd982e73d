#include <gtest/gtest.h>

#include "auth/RsaLogin.h"

using tzssh::auth::bannerTakesRsaSha2Blob;

namespace {

// Only OpenSSH from 7.2 on takes an RSA key blob typed "rsa-sha2-512"; every other server is
// offered libssh2's plain "ssh-rsa" only.
TEST(RsaSha2Banner, OnlyOpenSshFrom72On) {
    struct Case {
        const char* banner;
        bool takes;
    } cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", true},
        {"SSH-2.0-OpenSSH_7.2", true},
        {"SSH-2.0-OpenSSH_7.2p2 Ubuntu-4ubuntu2.10", true},
        {"SSH-2.0-OpenSSH_7.10", true},
        {"SSH-2.0-OpenSSH_10.0", true},
        {"SSH-1.99-OpenSSH_7.4", true},
        {"SSH-2.0-OpenSSH_7.1p2", false},
        {"SSH-2.0-OpenSSH_6.9", false},
        {"SSH-2.0-OpenSSH_7", false},
        {"SSH-2.0-OpenSSH_", false},
        {"SSH-2.0-OpenSSH_for_Windows_8.1", false},
        {"SSH-2.0-dropbear_2022.83", false},
        {"SSH-2.0-Go", false},
        {"SSH-2.0-AsyncSSH_2.10.1", false},
        {"SSH-2.0-OpenSSH_99999999.1", false},  // an overlong number is no version
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bannerTakesRsaSha2Blob(c.banner), c.takes) << c.banner;
}

}  // namespace
