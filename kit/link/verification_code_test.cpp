#include "kit/link/verification_code.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace velmora {
namespace {

TEST(VerificationCode, SixDigitsFromTheFingerprintsFirstFourBytes) {
    std::array<std::uint8_t, 32> fingerprint{};
    EXPECT_EQ(verificationCode(fingerprint), "000 000");

    // The worked example of the peer protocol's documentation.
    fingerprint[0] = 0x3a, fingerprint[1] = 0x5f, fingerprint[2] = 0x01, fingerprint[3] = 0xc2;
    fingerprint[31] = 0xff;  // later bytes do not count
    EXPECT_EQ(verificationCode(fingerprint), "304 898");

    fingerprint[0] = fingerprint[1] = fingerprint[2] = fingerprint[3] = 0xff;  // 4294967295
    EXPECT_EQ(verificationCode(fingerprint), "967 295");
}

TEST(VerificationCode, EmptyForAnythingButThirtyTwoBytes) {
    EXPECT_EQ(verificationCode(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(verificationCode(std::vector<std::uint8_t>(31, 1)), "");
    EXPECT_EQ(verificationCode(std::vector<std::uint8_t>(33, 1)), "");
}

}  // namespace
}  // namespace velmora
