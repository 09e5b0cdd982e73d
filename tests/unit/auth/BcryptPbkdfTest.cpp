#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/BcryptPbkdf.h"
#include "auth/Blowfish.h"

using namespace tzssh::auth;

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::span<const std::uint8_t> bytesOfText(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Published Blowfish vectors; the 24-byte key shows that the key is read cyclically.
TEST(Blowfish, KeyScheduleAndEncryptionMatchTheKnownAnswers) {
    struct Case {
        const char* key;
        std::uint32_t left, right;
        std::uint32_t cipherLeft, cipherRight;
    } cases[] = {
        {"0000000000000000", 0x00000000, 0x00000000, 0x4EF99745, 0x6198DD78},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF, 0x51866FD5, 0xB85ECB8A},
        {"3000000000000000", 0x10000000, 0x00000001, 0x7D856F9A, 0x613063F2},
        {"0123456789ABCDEF", 0x11111111, 0x11111111, 0x61F9C380, 0x2281B096},
        {"FEDCBA9876543210", 0x01234567, 0x89ABCDEF, 0x0ACEAB0F, 0xC6A0A28D},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", 0xFEDCBA98, 0x76543210, 0x05044B62, 0xFA52D080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Blowfish cipher;
        cipher.expand0(fromHex(c.key));
        std::uint32_t left = c.left, right = c.right;
        cipher.encrypt(left, right);
        EXPECT_EQ(left, c.cipherLeft);
        EXPECT_EQ(right, c.cipherRight);
    }
}

// OpenBSD's published vectors (NUL bytes inside passphrase and salt, key lengths that need one
// and three output blocks, several round counts), and one at the length an encrypted key file
// takes (aes256-ctr key and IV, 16 rounds), computed with python3-bcrypt.
TEST(BcryptPbkdf, DerivesTheKnownKeys) {
    struct Case {
        std::string passphrase;
        std::string salt;
        unsigned rounds;
        const char* key;
    } cases[] = {
        {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
        {"password", std::string(1, '\0'), 4, "c12b566235eee04c212598970a579a67"},
        {std::string(1, '\0'), "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
        {std::string("password\0", 9), std::string("salt\0", 5), 4,
         "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
        {std::string("pass\0wor", 8), std::string("sa\0l", 4), 4, "c2bffd9db38f6569efef4372f4de83c0"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
        {"password", "salt", 8,
         "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec76227ea66088b849b20ab7aa478010246e74bba51723fef"
         "a9f9474d6508845e8d"},
        {"password", "salt", 42, "833cf0dcf56db65608e8f0dc0ce882bd"},
        {"Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et "
         "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea "
         "commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat "
         "nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt mollit "
         "anim id est laborum.",
         std::string("salis\0", 6), 8, "10978b07253df57f71a162eb0e8ad30a"},
        {"tzssh", "0123456789abcdef", 16,
         "cc43cdb277fc519407ba03ed410b69adb1443883efbf320f6916a320284d2e6190c65559b74026139a4d83d5ca3dc437"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto expected = fromHex(c.key);
        std::vector<std::uint8_t> key(expected.size());
        ASSERT_TRUE(bcryptPbkdf(bytesOfText(c.passphrase), bytesOfText(c.salt), c.rounds, key));
        EXPECT_EQ(key, expected);
    }
}

TEST(BcryptPbkdf, RefusesArgumentsOutsideItsRange) {
    const std::string passphrase = "password", salt = "salt";
    std::vector<std::uint8_t> key(32), tooLong(1025), empty;
    EXPECT_FALSE(bcryptPbkdf(bytesOfText(passphrase), bytesOfText(salt), 0, key));
    EXPECT_FALSE(bcryptPbkdf(bytesOfText(passphrase), {}, 4, key));
    EXPECT_FALSE(bcryptPbkdf(bytesOfText(passphrase), bytesOfText(salt), 4, empty));
    EXPECT_FALSE(bcryptPbkdf(bytesOfText(passphrase), bytesOfText(salt), 4, tooLong));
    std::vector<std::uint8_t> longest(1024);
    EXPECT_TRUE(bcryptPbkdf(bytesOfText(passphrase), bytesOfText(salt), 1, longest));
}

}  // namespace
