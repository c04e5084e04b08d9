#pragma once
// The short code a person compares between a display and the companion before allowing the
// display: six decimal digits derived from the SHA-256 fingerprint of the certificate the display
// presents, written "123 456". Both sides compute it from the same 32 bytes, so a stranger asking
// with the same device id shows a different code. Defined in docs/peer-protocol.md.
// Thread: any; pure functions.

#include <cstdint>
#include <span>
#include <string>

namespace velmora {

// The first four bytes of the fingerprint read as a big-endian unsigned number, modulo 1,000,000,
// as six digits with a space after the third ("004 217"). Empty when the fingerprint is not
// 32 bytes.
std::string verificationCode(std::span<const std::uint8_t> sha256Fingerprint);

}  // namespace velmora
