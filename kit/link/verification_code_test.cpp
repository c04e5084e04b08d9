#include "kit/link/verification_code.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kit/link/invitation_answer.h"
#include "kit/wire/wire_message.h"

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

// The exchange's code: eight digits from both fingerprints and both values, each of which
// counts; the commitment binds both fingerprints and the host's value. The worked example of the
// peer protocol's documentation, then what changes it.
TEST(VerificationCode, ExchangeCodesAndCommitmentsDependOnEveryPart) {
    const std::vector<std::uint8_t> host(32, 0x11), device(32, 0x22), hostNonce(16, 0x33),
        deviceNonce(16, 0x44);
    const auto commitment = codeCommitment(host, device, hostNonce);
    ASSERT_TRUE(commitment);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(commitment->data()), 32).toHex(),
              "498d8c702f532b22a356f82cd19993967b1bce041345fa18d8ab392bbe0014ed");
    const std::string code = exchangeVerificationCode(host, device, hostNonce, deviceNonce);
    EXPECT_EQ(code, "8863 4855");

    const auto flipped = [](std::vector<std::uint8_t> v) {
        v.back() ^= 1;
        return v;
    };
    EXPECT_NE(exchangeVerificationCode(flipped(host), device, hostNonce, deviceNonce), code);
    EXPECT_NE(exchangeVerificationCode(host, flipped(device), hostNonce, deviceNonce), code);
    EXPECT_NE(exchangeVerificationCode(host, device, flipped(hostNonce), deviceNonce), code);
    EXPECT_NE(exchangeVerificationCode(host, device, hostNonce, flipped(deviceNonce)), code);
    EXPECT_NE(exchangeVerificationCode(device, host, hostNonce, deviceNonce), code) << "the order";
    EXPECT_NE(codeCommitment(flipped(host), device, hostNonce), commitment);
    EXPECT_NE(codeCommitment(host, flipped(device), hostNonce), commitment);
    EXPECT_NE(codeCommitment(host, device, flipped(hostNonce)), commitment);

    const std::vector<std::uint8_t> short15(15, 0), none;
    EXPECT_EQ(exchangeVerificationCode(host, device, hostNonce, short15), "");
    EXPECT_EQ(exchangeVerificationCode(host, device, short15, deviceNonce), "");
    EXPECT_EQ(exchangeVerificationCode(none, device, hostNonce, deviceNonce), "");
    EXPECT_FALSE(codeCommitment(host, device, short15));
    EXPECT_FALSE(codeCommitment(host, none, hostNonce));
}

TEST(DeclinePayload, ReadsWhatItWritesAndTakesTheRestAsNoReason) {
    const QByteArray commitment = QByteArray(32, '\xab');
    const QByteArray nonce = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    for (DeclineReason reason :
         {DeclineReason::Waiting, DeclineReason::Refused, DeclineReason::TooManyRequests,
          DeclineReason::UpdateDisplay, DeclineReason::Unspecified}) {
        const DeclineNotice read =
            decodeDeclinePayload(encodeDeclinePayload(reason, commitment, nonce));
        EXPECT_EQ(read.reason, reason);
        const bool waiting = reason == DeclineReason::Waiting;
        EXPECT_EQ(read.commitment, waiting ? commitment : QByteArray());
        EXPECT_EQ(read.hostNonce, waiting ? nonce : QByteArray());
    }
    EXPECT_TRUE(encodeDeclinePayload(DeclineReason::Unspecified, commitment, nonce).isEmpty());
    // A value without its commitment is not sent.
    EXPECT_EQ(encodeDeclinePayload(DeclineReason::Waiting, {}, nonce), R"({"reason":"waiting"})");

    const std::string c = std::string(64, 'a');
    const std::string n = "00112233445566778899AABBCCDDEEFF";
    const struct {
        std::string payload;
        DeclineReason reason;
        bool hasCommitment;
        bool hasNonce;
    } cases[] = {
        {"", DeclineReason::Unspecified, false, false},
        {"not json", DeclineReason::Unspecified, false, false},
        {R"(["waiting"])", DeclineReason::Unspecified, false, false},
        {R"({"reason":"maintenance"})", DeclineReason::Unspecified, false, false},
        {R"({"reason":7})", DeclineReason::Unspecified, false, false},
        {R"({"reason":"waiting"})", DeclineReason::Waiting, false, false},
        // The value of earlier hosts, sent without a commitment, is no code.
        {R"({"reason":"waiting","nonce":")" + n + R"("})", DeclineReason::Waiting, false, false},
        {R"({"reason":"waiting","commitment":")" + c + R"("})", DeclineReason::Waiting, true,
         false},
        {R"({"reason":"waiting","commitment":")" + c + R"(","hostNonce":")" + n + R"(","more":1})",
         DeclineReason::Waiting, true, true},
        {R"({"reason":"waiting","hostNonce":")" + n + R"("})", DeclineReason::Waiting, false,
         false},
        {R"({"reason":"waiting","commitment":")" + c.substr(2) + R"(","hostNonce":")" + n + R"("})",
         DeclineReason::Waiting, false, false},
        {R"({"reason":"waiting","commitment":"zz)" + c.substr(2) + R"("})", DeclineReason::Waiting,
         false, false},
        {R"({"reason":"waiting","commitment":")" + c + R"(","hostNonce":"0011"})",
         DeclineReason::Waiting, true, false},
        {R"({"reason":"refused","commitment":")" + c + R"("})", DeclineReason::Refused, false,
         false},
        {R"({"reason":"updateDisplay"})", DeclineReason::UpdateDisplay, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.payload);
        const DeclineNotice read = decodeDeclinePayload(QByteArray::fromStdString(k.payload));
        EXPECT_EQ(read.reason, k.reason);
        EXPECT_EQ(!read.commitment.isEmpty(), k.hasCommitment);
        EXPECT_EQ(!read.hostNonce.isEmpty(), k.hasNonce);
    }
}

// The display's part rides in the invitation beside the intro, which still reads as before.
TEST(InviteCode, AddsToTheIntroAndReadsOnlyWellFormedFields) {
    const std::string intro = DeviceIntro{"desk-7", "Desk \u00e9"}.encode();
    const QByteArray nonce = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const std::string sent = withInviteCode(intro, nonce);
    EXPECT_EQ(DeviceIntro::decode(sent), DeviceIntro::decode(intro));
    EXPECT_EQ(readInviteCode(sent), (InviteCode{kCodeExchangeVersion, nonce}));
    EXPECT_EQ(readInviteCode(withInviteCode(intro, {})), (InviteCode{kCodeExchangeVersion, {}}));
    EXPECT_EQ(readInviteCode(withInviteCode(intro, QByteArray(15, 'x'))),
              (InviteCode{kCodeExchangeVersion, {}}));

    const std::string n = R"("00112233445566778899aabbccddeeff")";
    const struct {
        std::optional<std::string> context;
        InviteCode read;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {intro, {}},
        {"[3]", {}},
        {R"({"codeVersion":"3","codeNonce":)" + n + "}", {}},
        {R"({"codeVersion":3.5,"codeNonce":)" + n + "}", {}},
        {R"({"codeVersion":0,"codeNonce":)" + n + "}", {}},
        {R"({"codeVersion":1e300,"codeNonce":)" + n + "}", {}},
        {R"({"codeNonce":)" + n + "}", {}},
        {R"({"codeVersion":3,"codeNonce":"0011"})", {3, {}}},
        {R"({"codeVersion":3,"codeNonce":7})", {3, {}}},
        {R"({"codeVersion":4,"codeNonce":)" + n + "}", {4, nonce}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.context.value_or("<none>"));
        EXPECT_EQ(readInviteCode(k.context), k.read);
    }
}

}  // namespace
}  // namespace velmora
