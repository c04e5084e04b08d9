#include "kit/link/verification_code.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

namespace velmora {

std::string requestVerificationCode(std::span<const std::uint8_t> hostSha256,
                                    std::span<const std::uint8_t> deviceSha256,
                                    std::span<const std::uint8_t> nonce) {
    if (hostSha256.size() != 32 || deviceSha256.size() != 32 || nonce.size() != kRequestNonceBytes)
        return {};
    // The label keeps these hashes apart from any other use of the same fingerprints.
    constexpr std::string_view kLabel{"velmora verification code 2\0", 28};
    // A message of fixed size (GCC 12 at -O2 sees a growing vector's copies as out of bounds).
    std::array<std::uint8_t, kLabel.size() + 32 + 32 + kRequestNonceBytes> message{};
    auto at = std::copy(kLabel.begin(), kLabel.end(), message.begin());
    at = std::copy(hostSha256.begin(), hostSha256.end(), at);
    at = std::copy(deviceSha256.begin(), deviceSha256.end(), at);
    std::copy(nonce.begin(), nonce.end(), at);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(message.data(), message.size(), digest);
    std::uint64_t head = 0;
    for (int i = 0; i < 8; ++i)
        head = (head << 8) | digest[i];
    const std::uint64_t code = head % 100000000u;
    char text[16];
    std::snprintf(text, sizeof text, "%04u %04u", unsigned(code / 10000u), unsigned(code % 10000u));
    return text;
}

std::string verificationCode(std::span<const std::uint8_t> sha256Fingerprint) {
    if (sha256Fingerprint.size() != 32)
        return {};
    const std::uint32_t head =
        (std::uint32_t{sha256Fingerprint[0]} << 24) | (std::uint32_t{sha256Fingerprint[1]} << 16) |
        (std::uint32_t{sha256Fingerprint[2]} << 8) | std::uint32_t{sha256Fingerprint[3]};
    const std::uint32_t code = head % 1000000u;
    char text[8];
    std::snprintf(text, sizeof text, "%03u %03u", code / 1000u, code % 1000u);
    return text;
}

}  // namespace velmora
