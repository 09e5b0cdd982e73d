/*
 * Wraps OpenSSL's block encoder and decoder, on which base64Decode in the header builds.
 */
#include "platform/Base64.h"

#include <openssl/evp.h>

namespace tzssh::platform {

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock also writes a closing NUL: 20 bytes need 28 characters plus 1, which the
    // resize drops.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}

long base64DecodeBlock(std::span<const std::uint8_t> compact, std::uint8_t* out) noexcept {
    return EVP_DecodeBlock(out, compact.data(), static_cast<int>(compact.size()));
}

}  // namespace tzssh::platform
