#include "auth/Blowfish.h"

#include <cstring>

#include "auth/Secret.h"

namespace tzssh::auth {

namespace {

// The next four bytes of `data` as a big-endian word, wrapping around at its end.
std::uint32_t nextWord(std::span<const std::uint8_t> data, std::size_t& at) noexcept {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= data.size()) at = 0;
        word = (word << 8) | data[at++];
    }
    return word;
}

}  // namespace

Blowfish::Blowfish() noexcept {
    std::memcpy(p_, detail::kBlowfishInitialP, sizeof p_);
    std::memcpy(s_, detail::kBlowfishInitialS, sizeof s_);
}

// The state is derived from the key it was expanded with.
Blowfish::~Blowfish() {
    wipe(p_, sizeof p_);
    wipe(s_, sizeof s_);
}

std::uint32_t Blowfish::f(std::uint32_t x) const noexcept {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

void Blowfish::encrypt(std::uint32_t& left, std::uint32_t& right) const noexcept {
    std::uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= p_[i];
        r ^= f(l);
        r ^= p_[i + 1];
        l ^= f(r);
    }
    l ^= p_[16];
    r ^= p_[17];
    left = r;
    right = l;
}

void Blowfish::mixKey(std::span<const std::uint8_t> key) noexcept {
    std::size_t at = 0;
    for (auto& word : p_) word ^= nextWord(key, at);
}

void Blowfish::expand0(std::span<const std::uint8_t> key) noexcept { expand({}, key); }

void Blowfish::expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) noexcept {
    mixKey(key);
    std::size_t at = 0;
    std::uint32_t l = 0, r = 0;
    auto refill = [&](std::uint32_t* words, std::size_t count) {
        for (std::size_t i = 0; i < count; i += 2) {
            if (!data.empty()) {
                l ^= nextWord(data, at);
                r ^= nextWord(data, at);
            }
            encrypt(l, r);
            words[i] = l;
            words[i + 1] = r;
        }
    };
    refill(p_, 18);
    for (auto& box : s_) refill(box, 256);
}

}  // namespace tzssh::auth
