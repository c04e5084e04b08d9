#include "kit/link/verification_code.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace velmora {

namespace {

// The labels keep these hashes apart from each other and from any other use of the same
// fingerprints.
constexpr std::string_view kCommitmentLabel{"velmora code commitment 3\0", 26};
constexpr std::string_view kCodeLabel{"velmora verification code 3\0", 28};

// SHA-256 of the label and the parts in order, in a message of fixed size (GCC 12 at -O2 sees a
// growing vector's copies as out of bounds).
template <std::size_t Size>
std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hashOf(
    std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::array<std::uint8_t, Size> message{};
    auto at = std::copy(label.begin(), label.end(), message.begin());
    for (const auto& part : parts)
        at = std::copy(part.begin(), part.end(), at);
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(message.data(), message.size(), digest.data());
    return digest;
}

bool sized(std::span<const std::uint8_t> host, std::span<const std::uint8_t> device,
           std::span<const std::uint8_t> nonce) {
    return host.size() == 32 && device.size() == 32 && nonce.size() == kCodeNonceBytes;
}

}  // namespace

std::optional<std::array<std::uint8_t, kCommitmentBytes>> codeCommitment(
    std::span<const std::uint8_t> hostSha256, std::span<const std::uint8_t> deviceSha256,
    std::span<const std::uint8_t> hostNonce) {
    if (!sized(hostSha256, deviceSha256, hostNonce))
        return std::nullopt;
    return hashOf<kCommitmentLabel.size() + 32 + 32 + kCodeNonceBytes>(
        kCommitmentLabel, {hostSha256, deviceSha256, hostNonce});
}

std::string exchangeVerificationCode(std::span<const std::uint8_t> hostSha256,
                                     std::span<const std::uint8_t> deviceSha256,
                                     std::span<const std::uint8_t> hostNonce,
                                     std::span<const std::uint8_t> deviceNonce) {
    if (!sized(hostSha256, deviceSha256, hostNonce) || deviceNonce.size() != kCodeNonceBytes)
        return {};
    const auto digest = hashOf<kCodeLabel.size() + 32 + 32 + 2 * kCodeNonceBytes>(
        kCodeLabel, {hostSha256, deviceSha256, hostNonce, deviceNonce});
    std::uint64_t head = 0;
    for (int i = 0; i < 8; ++i)
        head = (head << 8) | digest[static_cast<std::size_t>(i)];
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
