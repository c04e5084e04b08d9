#include "kit/link/verification_code.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kit/link/invitation_answer.h"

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

// The request's code: eight digits, from both fingerprints and the nonce, each of which
// counts; empty when any of them has the wrong length.
TEST(VerificationCode, RequestCodesDependOnBothCertificatesAndTheNonce) {
    const std::vector<std::uint8_t> host(32, 0x11), device(32, 0x22), nonce(16, 0x33);
    const std::string code = requestVerificationCode(host, device, nonce);
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], ' ');
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u})
        EXPECT_TRUE(code[i] >= '0' && code[i] <= '9') << code;
    EXPECT_EQ(requestVerificationCode(host, device, nonce), code);
    std::vector<std::uint8_t> other = nonce;
    other[15] ^= 1;
    EXPECT_NE(requestVerificationCode(host, device, other), code);
    other = device;
    other[31] ^= 1;
    EXPECT_NE(requestVerificationCode(host, other, nonce), code);
    EXPECT_NE(requestVerificationCode(device, host, nonce), code) << "the order counts";
    EXPECT_EQ(requestVerificationCode(host, device, std::vector<std::uint8_t>(15, 0)), "");
    EXPECT_EQ(requestVerificationCode(std::vector<std::uint8_t>{}, device, nonce), "");
}

TEST(DeclinePayload, ReadsWhatItWritesAndTakesTheRestAsNoReason) {
    const QByteArray nonce = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    for (DeclineReason reason : {DeclineReason::Waiting, DeclineReason::Refused,
                                 DeclineReason::TooManyRequests, DeclineReason::Unspecified}) {
        const DeclineNotice read = decodeDeclinePayload(encodeDeclinePayload(reason, nonce));
        EXPECT_EQ(read.reason, reason);
        EXPECT_EQ(read.nonce, reason == DeclineReason::Waiting ? nonce : QByteArray());
    }
    EXPECT_TRUE(encodeDeclinePayload(DeclineReason::Unspecified, nonce).isEmpty());
    const struct {
        const char* payload;
        DeclineReason reason;
        bool hasNonce;
    } cases[] = {
        {"", DeclineReason::Unspecified, false},
        {"not json", DeclineReason::Unspecified, false},
        {R"(["waiting"])", DeclineReason::Unspecified, false},
        {R"({"reason":"maintenance"})", DeclineReason::Unspecified, false},
        {R"({"reason":7})", DeclineReason::Unspecified, false},
        {R"({"reason":"waiting"})", DeclineReason::Waiting, false},
        {R"({"reason":"waiting","nonce":"0011"})", DeclineReason::Waiting, false},
        {R"({"reason":"waiting","nonce":"zz112233445566778899aabbccddeeff"})",
         DeclineReason::Waiting, false},
        {R"({"reason":"waiting","nonce":"00112233445566778899AABBCCDDEEFF","more":1})",
         DeclineReason::Waiting, true},
        {R"({"reason":"refused","nonce":"00112233445566778899aabbccddeeff"})",
         DeclineReason::Refused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const DeclineNotice read = decodeDeclinePayload(QByteArray(c.payload));
        EXPECT_EQ(read.reason, c.reason);
        EXPECT_EQ(!read.nonce.isEmpty(), c.hasNonce);
    }
}

}  // namespace
}  // namespace velmora
