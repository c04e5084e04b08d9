#pragma once
// The short code a person compares between a display and the companion before allowing the
// display, and the commitment that keeps either side from choosing it. Defined in
// docs/peer-protocol.md, section 4.1.
//
// The host draws a random value for a request and first sends only its commitment; the display
// then draws a random value of its own and sends it; only then does the host reveal its value,
// which the display checks against the commitment. The code hashes both certificates and both
// values, so neither side can steer it: the host fixed its value before it saw the display's,
// and the display's is drawn after the commitment arrived. Trying values offline is no use to
// anyone; each new code is a fresh draw.
// verificationCode: the six digits of the earliest hosts ("123 456"), from the device's
// certificate alone; displays show it only to a host that declines without giving any reason.
// Thread: any; pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmora {

// Bytes of each side's random value in the code exchange.
inline constexpr std::size_t kCodeNonceBytes = 16;
// Bytes of a commitment (a SHA-256).
inline constexpr std::size_t kCommitmentBytes = 32;
// The revision of the exchange this code implements; displays announce it in their invitation.
inline constexpr int kCodeExchangeVersion = 3;

// SHA-256("velmora code commitment 3" 0x00 | host SHA-256 | device SHA-256 | host nonce).
// Absent when either fingerprint is not 32 bytes or the nonce not kCodeNonceBytes.
std::optional<std::array<std::uint8_t, kCommitmentBytes>> codeCommitment(
    std::span<const std::uint8_t> hostSha256, std::span<const std::uint8_t> deviceSha256,
    std::span<const std::uint8_t> hostNonce);

// SHA-256("velmora verification code 3" 0x00 | host SHA-256 | device SHA-256 | host nonce |
// device nonce), its first eight bytes read as a big-endian unsigned number, modulo 100,000,000,
// as eight digits with a space after the fourth ("0042 1733"). Empty when any part has the
// wrong length.
std::string exchangeVerificationCode(std::span<const std::uint8_t> hostSha256,
                                     std::span<const std::uint8_t> deviceSha256,
                                     std::span<const std::uint8_t> hostNonce,
                                     std::span<const std::uint8_t> deviceNonce);

// The first four bytes of the fingerprint read as a big-endian unsigned number, modulo 1,000,000,
// as six digits with a space after the third ("004 217"). Empty when the fingerprint is not
// 32 bytes.
std::string verificationCode(std::span<const std::uint8_t> sha256Fingerprint);

}  // namespace velmora
