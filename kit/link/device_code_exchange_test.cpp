#include "kit/link/device_code_exchange.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <span>

#include "kit/link/verification_code.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TimePoint = DeviceCodeExchange::TimePoint;

std::span<const std::uint8_t> spanOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()),
            static_cast<std::size_t>(b.size())};
}

QByteArray randomBytes(std::size_t n) {
    QByteArray b(static_cast<qsizetype>(n), Qt::Uninitialized);
    QRandomGenerator::global()->generate(b.begin(), b.end());
    return b;
}

// A host's side of one request: its value, and the commitment it sends first.
struct HostRequest {
    QByteArray host = randomBytes(32);
    QByteArray hostNonce = randomBytes(kCodeNonceBytes);
    QByteArray commitmentFor(const QByteArray& device) const {
        const auto c = codeCommitment(spanOf(host), spanOf(device), spanOf(hostNonce));
        return QByteArray(reinterpret_cast<const char*>(c->data()), qsizetype(c->size()));
    }
};

DeclineNotice waiting(QByteArray commitment, QByteArray hostNonce = {}) {
    return DeclineNotice{DeclineReason::Waiting, std::move(commitment), std::move(hostNonce)};
}

const QByteArray kOwn(32, 'd');
const TimePoint kStart{};

TEST(DeviceCodeExchange, ShowsTheCodeOnlyOnceTheHostRevealsWhatItCommittedTo) {
    DeviceCodeExchange exchange;
    const HostRequest r;
    const QByteArray commitment = r.commitmentFor(kOwn);
    EXPECT_TRUE(exchange.nonceFor(r.host).isEmpty());
    // Even a host that reveals with its first decline shows nothing: our value did not exist yet.
    EXPECT_EQ(exchange.onDecline(r.host, kOwn, waiting(commitment, r.hostNonce), kStart), "");
    const QByteArray mine = exchange.nonceFor(r.host);
    ASSERT_EQ(mine.size(), qsizetype(kCodeNonceBytes));
    EXPECT_TRUE(exchange.nonceFor(QByteArray(32, 'x')).isEmpty()) << "our value is for that host";

    EXPECT_EQ(exchange.onDecline(r.host, kOwn, waiting(commitment), kStart), "") << "not revealed";
    const std::string expected =
        exchangeVerificationCode(spanOf(r.host), spanOf(kOwn), spanOf(r.hostNonce), spanOf(mine));
    ASSERT_EQ(expected.size(), 9u);
    EXPECT_EQ(exchange.onDecline(r.host, kOwn, waiting(commitment, r.hostNonce), kStart), expected);
    // Asking again keeps the value and the code.
    EXPECT_EQ(exchange.nonceFor(r.host), mine);
    EXPECT_EQ(exchange.onDecline(r.host, kOwn, waiting(commitment, r.hostNonce), kStart), expected);
    EXPECT_EQ(exchange.drawn(), 1u);

    // Other reasons, or a decline without a commitment, show no code.
    for (const DeclineNotice& n : {DeclineNotice{DeclineReason::Refused, commitment, r.hostNonce},
                                   DeclineNotice{}, waiting({})})
        EXPECT_EQ(exchange.onDecline(r.host, kOwn, n, kStart), "");
}

// A stranger posing as a host wants the display to show a code of its choosing. Having seen our
// value, any value it reveals other than the committed one shows nothing; committing anew only
// starts a new exchange whose value it has not seen.
TEST(DeviceCodeExchange, AHostCannotRevealAnythingButWhatItCommittedTo) {
    DeviceCodeExchange exchange;
    const HostRequest r;
    const QByteArray commitment = r.commitmentFor(kOwn);
    exchange.onDecline(r.host, kOwn, waiting(commitment), kStart);
    for (int i = 0; i < 2000; ++i) {
        QByteArray guess = randomBytes(kCodeNonceBytes);
        ASSERT_EQ(exchange.onDecline(r.host, kOwn, waiting(commitment, guess), kStart), "");
    }
    // The value committed for another display does not open this one's commitment either.
    const QByteArray otherDisplays = r.commitmentFor(QByteArray(32, 'o'));
    EXPECT_EQ(exchange.onDecline(r.host, kOwn, waiting(otherDisplays), kStart), "");
    EXPECT_EQ(exchange.onDecline(r.host, kOwn, waiting(otherDisplays, r.hostNonce), kStart), "");
    // Another host certificate presenting this host's commitment and value: the commitment binds
    // the certificate it was made for.
    const QByteArray impostor(32, 'i');
    exchange.onDecline(impostor, kOwn, waiting(commitment), kStart);
    EXPECT_EQ(exchange.onDecline(impostor, kOwn, waiting(commitment, r.hostNonce), kStart), "");
}

// Each value drawn is one more code a host can make the display show: four at once, then one a
// minute, over every host together. A host that keeps its commitment keeps its value.
TEST(DeviceCodeExchange, DrawsFewValuesHoweverManyCommitmentsArrive) {
    DeviceCodeExchange exchange({2, 60s, 16});
    const HostRequest honest;
    exchange.onDecline(honest.host, kOwn, waiting(honest.commitmentFor(kOwn)), kStart);
    const QByteArray kept = exchange.nonceFor(honest.host);
    ASSERT_FALSE(kept.isEmpty());

    // A host committing anew each time (or many hosts at once).
    const QByteArray stranger(32, 's');
    TimePoint now = kStart;
    for (int i = 0; i < 100; ++i) {
        now += 100ms;
        exchange.onDecline(stranger, kOwn, waiting(randomBytes(kCommitmentBytes)), now);
    }
    EXPECT_EQ(exchange.drawn(), 2u);
    EXPECT_TRUE(exchange.nonceFor(stranger).isEmpty());
    EXPECT_EQ(exchange.nonceFor(honest.host), kept);

    // A minute on, one more; the commitment that found none gets it when it comes again.
    const QByteArray waitingCommitment = randomBytes(kCommitmentBytes);
    exchange.onDecline(stranger, kOwn, waiting(waitingCommitment), now);
    EXPECT_TRUE(exchange.nonceFor(stranger).isEmpty());
    now = kStart + 70s;
    exchange.onDecline(stranger, kOwn, waiting(waitingCommitment), now);
    EXPECT_FALSE(exchange.nonceFor(stranger).isEmpty());
    EXPECT_EQ(exchange.drawn(), 3u);
    exchange.onDecline(stranger, kOwn, waiting(randomBytes(kCommitmentBytes)), now + 1s);
    EXPECT_EQ(exchange.drawn(), 3u);
    // Time does not save up beyond the burst.
    now += 1h;
    for (int i = 0; i < 10; ++i)
        exchange.onDecline(stranger, kOwn, waiting(randomBytes(kCommitmentBytes)), now);
    EXPECT_EQ(exchange.drawn(), 5u);
}

TEST(DeviceCodeExchange, ForgetsTheHostHeardFromLeastRecently) {
    DeviceCodeExchange exchange({100, 1s, 3});
    std::vector<QByteArray> hosts;
    for (char c : {'a', 'b', 'c'}) {
        hosts.emplace_back(32, c);
        exchange.onDecline(hosts.back(), kOwn, waiting(randomBytes(kCommitmentBytes)), kStart);
    }
    // "a" heard again, then a fourth host: "b" is forgotten.
    exchange.onDecline(hosts[0], kOwn, waiting(randomBytes(kCommitmentBytes)), kStart);
    exchange.onDecline(QByteArray(32, 'z'), kOwn, waiting(randomBytes(kCommitmentBytes)), kStart);
    EXPECT_FALSE(exchange.nonceFor(hosts[0]).isEmpty());
    EXPECT_TRUE(exchange.nonceFor(hosts[1]).isEmpty());
    EXPECT_FALSE(exchange.nonceFor(hosts[2]).isEmpty());
    EXPECT_FALSE(exchange.nonceFor(QByteArray(32, 'z')).isEmpty());
}

}  // namespace
}  // namespace velmora
