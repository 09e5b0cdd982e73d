#include "auth/BcryptPbkdf.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "auth/Blowfish.h"
#include "auth/Secret.h"

namespace tzssh::auth {

namespace {

constexpr std::size_t kHashWords = 8;
constexpr std::size_t kHashBytes = kHashWords * 4;
constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
static_assert(sizeof kMagic - 1 == kHashBytes);

using Digest = std::array<std::uint8_t, SHA512_DIGEST_LENGTH>;
using Block = std::array<std::uint8_t, kHashBytes>;

// bcrypt with SHA-512 hashed inputs, 64 expansion rounds and a 256-bit output.
void bcryptHash(const Digest& passHash, const Digest& saltHash, Block& out) {
    Blowfish state;
    state.expand(saltHash, passHash);
    for (int i = 0; i < 64; ++i) {
        state.expand0(saltHash);
        state.expand0(passHash);
    }
    std::uint32_t words[kHashWords];
    std::size_t at = 0;
    for (auto& word : words) {
        word = 0;
        for (int i = 0; i < 4; ++i) word = (word << 8) | static_cast<std::uint8_t>(kMagic[at++]);
    }
    for (int i = 0; i < 64; ++i)
        for (std::size_t j = 0; j < kHashWords; j += 2) state.encrypt(words[j], words[j + 1]);
    // The output words are stored little-endian.
    for (std::size_t i = 0; i < kHashWords; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    wipe(words, sizeof words);
}

void sha512(std::span<const std::uint8_t> data, Digest& out) { SHA512(data.data(), data.size(), out.data()); }

}  // namespace

bool bcryptPbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                 std::span<std::uint8_t> key) {
    if (rounds < 1 || salt.empty() || key.empty() || key.size() > kHashBytes * kHashBytes) return false;
    // Each output block feeds every stride-th byte of the key, so no part of the key can be
    // had without computing all of it.
    const std::size_t stride = (key.size() + kHashBytes - 1) / kHashBytes;
    const std::size_t perBlock = (key.size() + stride - 1) / stride;

    Digest passHash, saltHash;
    Block block, sum;
    sha512(passphrase, passHash);
    SecretBytes countedSalt(salt.begin(), salt.end());
    countedSalt.resize(salt.size() + 4);
    std::size_t remaining = key.size();
    for (std::uint32_t count = 1; remaining > 0; ++count) {
        for (int b = 0; b < 4; ++b) countedSalt[salt.size() + b] = static_cast<std::uint8_t>(count >> (24 - 8 * b));
        sha512(countedSalt, saltHash);
        bcryptHash(passHash, saltHash, block);
        sum = block;
        for (unsigned round = 1; round < rounds; ++round) {
            sha512(block, saltHash);
            bcryptHash(passHash, saltHash, block);
            for (std::size_t i = 0; i < kHashBytes; ++i) sum[i] ^= block[i];
        }
        std::size_t taken = 0;
        for (; taken < std::min(perBlock, remaining); ++taken) {
            const std::size_t at = taken * stride + (count - 1);
            if (at >= key.size()) break;
            key[at] = sum[taken];
        }
        remaining -= taken;
    }
    wipe(passHash.data(), passHash.size());
    wipe(saltHash.data(), saltHash.size());
    wipe(block.data(), block.size());
    wipe(sum.data(), sum.size());
    return true;
}

}  // namespace tzssh::auth
