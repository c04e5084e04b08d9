#include "kit/link/verification_code.h"

#include <cstdio>

namespace velmora {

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
