#pragma once

// Blowfish with the two key expansions that the bcrypt family builds on.

#include <cstdint>
#include <span>

namespace tzssh::auth {

namespace detail {
extern const std::uint32_t kBlowfishInitialP[18];
extern const std::uint32_t kBlowfishInitialS[4][256];
}  // namespace detail

class Blowfish {
public:
    /// The cipher in its initial state, before any key.
    Blowfish() noexcept;
    ~Blowfish();
    Blowfish(const Blowfish&) = delete;
    Blowfish& operator=(const Blowfish&) = delete;

    /// Mixes `key` into the state (the plain Blowfish key schedule when run once from the
    /// initial state). `key` is read cyclically and must not be empty.
    void expand0(std::span<const std::uint8_t> key) noexcept;
    /// The salted expansion: as expand0, with `data` (read cyclically; empty is expand0) XORed
    /// into each block before it is encrypted.
    void expand(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) noexcept;
    /// Encrypts one 64-bit block held as two big-endian halves.
    void encrypt(std::uint32_t& left, std::uint32_t& right) const noexcept;

private:
    void mixKey(std::span<const std::uint8_t> key) noexcept;
    std::uint32_t f(std::uint32_t x) const noexcept;

    std::uint32_t p_[18];
    std::uint32_t s_[4][256];
};

}  // namespace tzssh::auth
