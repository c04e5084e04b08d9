#pragma once
// The short code a person compares between a display and the companion before allowing the
// display. Defined in docs/peer-protocol.md, section 4.1.
//
// requestVerificationCode: eight decimal digits written "1234 5678", from the SHA-256 of the
// host's certificate, of the device's certificate and of a random value the host makes for that
// request alone and sends with its decline. Both sides can compute it; a stranger cannot choose a
// certificate that gives the code of another device's request, because the value is drawn only
// after the certificate was presented.
// verificationCode: the six digits of earlier hosts ("123 456"), from the device's certificate
// alone; displays show it only to a host that declines without sending a value.
// Thread: any; pure functions.

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

// Bytes of the random value a host sends with a waiting request's decline.
inline constexpr std::size_t kRequestNonceBytes = 16;

// SHA-256("velmora verification code 2" 0x00 | host SHA-256 | device SHA-256 | nonce), its first
// eight bytes read as a big-endian unsigned number, modulo 100,000,000, as eight digits with a
// space after the fourth ("0042 1733"). Empty when either fingerprint is not 32 bytes or the
// nonce is not kRequestNonceBytes.
std::string requestVerificationCode(std::span<const std::uint8_t> hostSha256,
                                    std::span<const std::uint8_t> deviceSha256,
                                    std::span<const std::uint8_t> nonce);

// The first four bytes of the fingerprint read as a big-endian unsigned number, modulo 1,000,000,
// as six digits with a space after the third ("004 217"). Empty when the fingerprint is not
// 32 bytes.
std::string verificationCode(std::span<const std::uint8_t> sha256Fingerprint);

}  // namespace velmora
