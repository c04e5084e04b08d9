#include "companion/core/device_admission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/verification_code.h"

namespace velmora {
namespace {

using velmora::testing::clockOf;
using velmora::testing::CompanionRig;
using velmora::testing::RawDevice;
using velmora::testing::RawDisplay;

// What is written to standard error while it lives.
class StderrCapture {
  public:
    explicit StderrCapture(const QString& path) : m_path(path) {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        QFile f(m_path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }

  private:
    void restore() {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    QString m_path;
    int m_saved = -1;
};

std::string intro(const std::string& id, const std::string& name) {
    return DeviceIntro{id, name}.encode();
}

class DeviceAdmissionTest : public velmora::testing::CompanionFolderTest {};

TEST_F(DeviceAdmissionTest, InvitationsFromUnknownDevicesWaitAsOneRequest) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    EXPECT_FALSE(c->admission.handleInvitation(peer, std::nullopt, {}));
    EXPECT_FALSE(c->admission.handleInvitation(peer, intro("", "No id"), {}));
    EXPECT_FALSE(c->admission.handleInvitation(peer, std::string("garbage"), {}));
    EXPECT_TRUE(c->admission.requests().empty());

    for (int i = 0; i < 3; ++i) {
        clock.seconds += 1;
        EXPECT_FALSE(c->admission.handleInvitation(peer, intro("ipad", "Desk " + std::to_string(i)),
                                                   QByteArray(32, 'a')));
    }
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].name, "Desk 2");
    EXPECT_EQ(c->admission.requests()[0].lastSeen, clock);
    EXPECT_FALSE(exists("devices.json"));
}

TEST_F(DeviceAdmissionTest, RequestsExpireThirtySecondsAfterTheLastInvitation) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    c->admission.handleInvitation(peer, intro("old", "Old"), {});
    clock.seconds += 10;
    c->admission.handleInvitation(peer, intro("fresh", "Fresh"), {});
    clock.seconds += 25;  // "old" asked 35 s ago, "fresh" 25 s ago
    c->admission.expireRequests();
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].id, "fresh");
}

TEST_F(DeviceAdmissionTest, AllowDenyAndTheirEffectOnLaterInvitations) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    const QByteArray cert(32, '\x11');
    c->admission.handleInvitation(peer, intro("ipad", "Desk"), cert);
    c->admission.handleInvitation(peer, intro("phone", "Phone"), {});
    const Date asked = clock;
    clock.seconds += 5;

    EXPECT_TRUE(c->admission.allowRequest(QStringLiteral("ipad")));
    EXPECT_TRUE(c->admission.denyRequest(QStringLiteral("phone")));
    const auto nobody = c->admission.allowRequest(QStringLiteral("nobody"));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().code, DecisionError::Code::NotFound);
    EXPECT_TRUE(c->admission.requests().empty());
    ASSERT_EQ(c->admission.knownDevices().size(), 2u);
    EXPECT_EQ(c->admission.knownDevices()[0],
              (KnownDevice{"ipad", "Desk", true, asked, cert.toHex().toStdString()}));
    EXPECT_FALSE(c->admission.knownDevices()[1].allowed);
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->size(), 2u);

    EXPECT_TRUE(c->admission.handleInvitation(peer, intro("ipad", "Desk renamed"), cert));
    EXPECT_TRUE(c->admission.isAdmitted(peer));
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->at(0).name, "Desk renamed");

    const Peer other = Peer::create(QString());
    EXPECT_FALSE(c->admission.handleInvitation(other, intro("phone", "Phone"),
                                               {}));  // denied: refused silently
    EXPECT_TRUE(c->admission.requests().empty());
    EXPECT_FALSE(c->admission.isAdmitted(other));
}

TEST_F(DeviceAdmissionTest, AnAllowedDeviceIsPinnedToItsCertificate) {
    auto c = start();
    const QByteArray cert(32, '\x11');
    c->admission.handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), cert);
    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("ipad")));

    // Someone else claiming the identifier: refused, and no request is listed.
    const Peer impostor = Peer::create(QString());
    EXPECT_FALSE(
        c->admission.handleInvitation(impostor, intro("ipad", "Desk"), QByteArray(32, '\x22')));
    EXPECT_TRUE(c->admission.requests().empty());
    EXPECT_FALSE(c->admission.isAdmitted(impostor));
    EXPECT_EQ(c->admission.knownDevices()[0].name, "Desk");
    EXPECT_TRUE(
        c->admission.handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), cert));
}

TEST_F(DeviceAdmissionTest, DevicesFromOlderFilesTakeTheFirstCertificateTheyArriveWith) {
    write("devices.json",
          R"([{"id":"ipad","name":"Desk","allowed":true,"lastSeen":"2025-03-04T05:06:07Z"}])");
    auto c = start();
    const QByteArray first(32, '\x33');
    EXPECT_TRUE(
        c->admission.handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), first));
    EXPECT_EQ(c->admission.knownDevices()[0].fingerprint, first.toHex().toStdString());
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->at(0).fingerprint,
              first.toHex().toStdString());
    EXPECT_FALSE(c->admission.handleInvitation(Peer::create(QString()), intro("ipad", "Desk"),
                                               QByteArray(32, '\x44')));
}

TEST_F(DeviceAdmissionTest, AcceptedPeersStayMappedUntilTheyConnect) {
    auto c = start();
    c->admission.handleInvitation(Peer::create(QString()), intro("a", "A"), QByteArray(32, 'a'));
    c->admission.handleInvitation(Peer::create(QString()), intro("b", "B"), QByteArray(32, 'b'));
    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("a")));
    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("b")));
    const Peer a1 = Peer::create(QString()), a2 = Peer::create(QString()),
               b = Peer::create(QString());
    ASSERT_TRUE(c->admission.handleInvitation(a1, intro("a", "A"), QByteArray(32, 'a')));
    ASSERT_TRUE(c->admission.handleInvitation(b, intro("b", "B"), QByteArray(32, 'b')));
    // A report listing only a1 arrives before b's session is connected: b keeps its mapping.
    c->admission.handlePeersChanged({a1});
    EXPECT_TRUE(c->admission.isAdmitted(b));
    c->admission.handlePeersChanged({a1, b});
    EXPECT_EQ(c->admission.connectedIDs(),
              (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // The same device on two peers counts once.
    ASSERT_TRUE(c->admission.handleInvitation(a2, intro("a", "A"), QByteArray(32, 'a')));
    c->admission.handlePeersChanged({a1, b, a2});
    EXPECT_EQ(c->admission.connectedIDs().size(), 2);
    EXPECT_EQ(c->admission.connectedDeviceNames(),
              (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    clock.seconds += 60;
    c->admission.handlePeersChanged({b});
    EXPECT_EQ(c->admission.connectedIDs(), (QSet<QString>{QStringLiteral("b")}));
    EXPECT_EQ(c->admission.knownDevices()[0].lastSeen, clock);  // "a" just left
    // An accepted peer that never connects is dropped once its session could no longer connect.
    const Peer late = Peer::create(QString());
    ASSERT_TRUE(c->admission.handleInvitation(late, intro("a", "A"), QByteArray(32, 'a')));
    clock.seconds += 31;
    c->admission.handlePeersChanged({b});
    EXPECT_FALSE(c->admission.isAdmitted(late));
}

// ---- what strangers on the network can cost

std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

TEST(DeviceNames, AreCleanedAndCutAsTheyArrive) {
    const struct {
        std::string given;
        std::string shown;
    } cases[] = {
        {"Desk", "Desk"},
        {"  Kitchen\tshelf \n", "Kitchen shelf"},
        {"Desk\x1b[2J\r\nallowed, connected", "Desk [2J allowed, connected"},
        {"evil\u202Egnp.exe", "evil gnp.exe"},
        {"\xc2\x9b"
         "31m",
         "31m"},  // a C1 control character
        {"", "Unnamed display"},
        {"\r\n\x07", "Unnamed display"},
        {std::string(8 * 1024 * 1024, 'x'), std::string(63, 'x')},
        // Whole characters only: 31 two-byte letters are 62 bytes, a 32nd would not fit.
        {repeated("\u00E9", 40), repeated("\u00E9", 31)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 40));
        EXPECT_EQ(cleanDeviceName(c.given), c.shown);
    }
}

TEST_F(DeviceAdmissionTest, StrangersCannotGrowTheRequestsOrTheFiles) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    // An id no display makes is refused outright.
    EXPECT_FALSE(c->admission.handleInvitation(peer, intro(std::string(129, 'i'), "Long"),
                                               QByteArray(32, 'a')));
    EXPECT_TRUE(c->admission.requests().empty());

    // One certificate inventing ids keeps one request.
    for (int i = 0; i < 50; ++i)
        c->admission.handleInvitation(peer, intro("made-up-" + std::to_string(i), "Fake"),
                                      QByteArray(32, 'b'));
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].id, "made-up-49");

    // Many certificates: at most 32 wait, the first to ask; the others are told why.
    for (int i = 0; i < 100; ++i) {
        clock.seconds += 0.01;
        QByteArray certificate(32, 'd');
        certificate[0] = static_cast<char>(i);
        const InvitationAnswer answer = c->admission.handleInvitation(
            peer, intro("device-" + std::to_string(i), "D"), certificate);
        EXPECT_EQ(answer.reason, i < 31 ? DeclineReason::Waiting : DeclineReason::TooManyRequests);
    }
    ASSERT_EQ(c->admission.requests().size(), 32u);
    EXPECT_EQ(c->admission.requests().front().id, "made-up-49");
    EXPECT_EQ(c->admission.requests().back().id, "device-30");
    EXPECT_FALSE(exists("devices.json"));

    // A refused certificate renames nothing on disk.
    ASSERT_TRUE(c->admission.denyRequest(QStringLiteral("device-30")));
    const std::string before = read("devices.json");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(c->admission
                      .handleInvitation(peer, intro("device-30", std::string(64 * 1024, 'N')),
                                        QByteArray(1, static_cast<char>(30)) + QByteArray(31, 'd'))
                      .reason,
                  DeclineReason::Refused);
    EXPECT_EQ(read("devices.json"), before);
    EXPECT_EQ(c->admission.knownDevices()[0].name, "D");
}

// An invitation from a display that does the code exchange, carrying `nonce` once it has one.
Invitation from(const std::string& id, char certificate, const QString& address,
                const QByteArray& nonce = {}) {
    return Invitation{Peer::create(QString()), withInviteCode(intro(id, "Device " + id), nonce),
                      QByteArray(32, certificate), QByteArray(32, '\x7f'), QHostAddress(address)};
}

// "prefix" and the number (appended: GCC 12 at -O3 takes "s" + std::to_string(i) for an
// overflowing copy).
std::string numbered(const char* prefix, int i) {
    std::string id = prefix;
    id += std::to_string(i);
    return id;
}

QByteArray nonceOf(char c) {
    return QByteArray(static_cast<qsizetype>(kCodeNonceBytes), c);
}

std::span<const std::uint8_t> bytes(const QByteArray& x) {
    return std::span(reinterpret_cast<const std::uint8_t*>(x.constData()),
                     static_cast<std::size_t>(x.size()));
}

// The attack that used to work: strangers filling the list until the real request gave way,
// then asking in its place. A waiting request now stays, with its exchange and code; newcomers
// are turned away instead.
TEST_F(DeviceAdmissionTest, AWaitingRequestIsNeverPushedOutByStrangers) {
    auto c = start();
    const QString realAddress = QStringLiteral("192.0.2.1");
    const InvitationAnswer real = c->admission.handleInvitation(from("desk-7", 'R', realAddress));
    EXPECT_EQ(real.reason, DeclineReason::Waiting);
    ASSERT_EQ(real.commitment.size(), 32);
    c->admission.handleInvitation(from("desk-7", 'R', realAddress, nonceOf('r')));
    const KnownDevice waiting = c->admission.requests().at(0);
    ASSERT_EQ(waiting.verificationCode.size(), 9u);

    // 40 strangers from 40 addresses.
    int turnedAway = 0;
    for (int i = 0; i < 40; ++i) {
        clock.seconds += 0.5;
        const auto answer =
            c->admission.handleInvitation(from(numbered("stranger-", i), static_cast<char>(i),
                                               QStringLiteral("198.51.100.%1").arg(i + 1)));
        turnedAway += answer.reason == DeclineReason::TooManyRequests;
    }
    EXPECT_EQ(turnedAway, 40 - 31);
    ASSERT_EQ(c->admission.requests().size(), 32u);
    EXPECT_EQ(c->admission.requests().front(), waiting);
    // The real device asking again keeps its request, its exchange and so its code.
    clock.seconds += 1;
    const InvitationAnswer again =
        c->admission.handleInvitation(from("desk-7", 'R', realAddress, nonceOf('r')));
    EXPECT_EQ(again.reason, DeclineReason::Waiting);
    EXPECT_EQ(again.commitment, real.commitment);
    EXPECT_EQ(again.hostNonce.toHex().toStdString(), waiting.hostNonce);
    EXPECT_EQ(c->admission.requests().front().verificationCode, waiting.verificationCode);
    EXPECT_FALSE(waiting.secondClaim);
}

// No address and no id holds more than a few of the waiting places, and neither makes new
// requests (new codes to try) quickly.
TEST_F(DeviceAdmissionTest, NoAddressOrIdHoldsMoreThanAFewPlaces) {
    auto c = start();
    // One address: four wait at once, whatever their certificates.
    const QString one = QStringLiteral("203.0.113.9");
    QList<DeclineReason> reasons;
    for (int i = 0; i < 6; ++i)
        reasons.append(
            c->admission.handleInvitation(from(numbered("s", i), char('A' + i), one)).reason);
    EXPECT_EQ(reasons, QList<DeclineReason>(4, DeclineReason::Waiting) +
                           QList<DeclineReason>(2, DeclineReason::TooManyRequests));
    // A certificate inventing ids replaces its own request, but each is a new code to try: 16
    // new requests a minute from the address, four of them made already.
    reasons.clear();
    for (int i = 0; i < 14; ++i)
        reasons.append(c->admission.handleInvitation(from(numbered("t", i), 'A', one)).reason);
    EXPECT_EQ(reasons.count(DeclineReason::Waiting), 12);
    EXPECT_EQ(reasons.mid(12).count(DeclineReason::TooManyRequests), 2);
    EXPECT_EQ(c->admission.requests().size(), 4u);

    // One id: claimed anew twice a minute, four claims at most, from any addresses. The claims
    // ask again within their lifetime, as displays do, and so stay.
    const double t0 = clock.seconds;
    const auto claim = [&](char certificate) {
        return c->admission
            .handleInvitation(
                from("desk-7", certificate, QStringLiteral("198.51.100.%1").arg(int(certificate))))
            .reason;
    };
    EXPECT_EQ(claim('1'), DeclineReason::Waiting);
    EXPECT_EQ(claim('2'), DeclineReason::Waiting);
    EXPECT_EQ(claim('3'), DeclineReason::TooManyRequests);
    for (double t : {25.0, 50.0}) {
        clock.seconds = t0 + t;
        EXPECT_EQ(claim('1'), DeclineReason::Waiting);
        EXPECT_EQ(claim('2'), DeclineReason::Waiting);
    }
    clock.seconds = t0 + 61;
    c->admission.expireRequests();  // the requests of `one` did not ask again
    EXPECT_EQ(claim('3'), DeclineReason::Waiting);
    EXPECT_EQ(claim('4'), DeclineReason::Waiting);
    for (double t : {85.0, 110.0}) {
        clock.seconds = t0 + t;
        for (char k : {'1', '2', '3', '4'})
            EXPECT_EQ(claim(k), DeclineReason::Waiting);
    }
    clock.seconds = t0 + 122;
    c->admission.expireRequests();
    EXPECT_EQ(claim('5'), DeclineReason::TooManyRequests) << "four claims wait";
    EXPECT_EQ(c->admission.requests().size(), 4u);
    // The address that made its 16 may ask again a minute later.
    EXPECT_EQ(c->admission.handleInvitation(from("late", 'L', one)).reason, DeclineReason::Waiting);
}

// Rate counts are kept for 4,096 addresses. A stranger asking from thousands more makes only the
// address counted least recently start over, never all of them.
TEST_F(DeviceAdmissionTest, RateCountsForgetTheOldestAddressNotAll) {
    auto c = start();
    const QString a = QStringLiteral("192.0.2.1"), b = QStringLiteral("192.0.2.2");
    int n = 0;
    const auto ask = [&](char certificate, const QString& address) {
        return c->admission.handleInvitation(from(numbered("id-", ++n), certificate, address))
            .reason;
    };
    for (const QString& address : {a, b}) {
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(ask(address == a ? 'a' : 'b', address), DeclineReason::Waiting);
        ASSERT_EQ(ask(address == a ? 'a' : 'b', address), DeclineReason::TooManyRequests);
    }
    // One certificate from 4,094 more addresses: 4,096 counted.
    for (int i = 0; i < 4094; ++i)
        ASSERT_EQ(ask('z', QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250)),
                  DeclineReason::Waiting);
    EXPECT_EQ(ask('a', a), DeclineReason::TooManyRequests);
    EXPECT_EQ(ask('b', b), DeclineReason::TooManyRequests);
    // One more address: the oldest count (a's) goes; b's stays.
    EXPECT_EQ(ask('z', QStringLiteral("10.99.0.1")), DeclineReason::Waiting);
    EXPECT_EQ(ask('b', b), DeclineReason::TooManyRequests);
    EXPECT_EQ(ask('a', a), DeclineReason::Waiting);
}

// The code exchange as the companion runs it: a commitment first, the display's value from a
// later invitation, then the companion's value; the code is what the display computes. Two
// certificates whose six-digit codes of the earliest versions are equal get different codes, and
// a request's code is new each time a request is made.
TEST_F(DeviceAdmissionTest, TheCodeComesFromAnExchangeWithTheDisplay) {
    auto c = start();
    QByteArray a(32, 'a'), b(32, 'b');
    for (QByteArray* f : {&a, &b})
        f->replace(0, 4, QByteArray::fromHex("3a5f01c2"));
    const auto oldCode = [](const QByteArray& f) { return verificationCode(bytes(f)); };
    ASSERT_EQ(oldCode(a), oldCode(b));

    const QByteArray host(32, 'h');
    const auto ask = [&](const QByteArray& cert, const QByteArray& nonce) {
        return c->admission.handleInvitation(
            Invitation{Peer::create(QString()),
                       withInviteCode(intro("desk-7", "Desk"), nonce),
                       cert,
                       host,
                       {}});
    };
    const auto requestOf = [&](const QByteArray& cert) {
        for (const KnownDevice& r : c->admission.requests())
            if (r.fingerprint == cert.toHex().toStdString())
                return r;
        return KnownDevice{};
    };
    // A value sent with the invitation that lists the request was not drawn after the
    // commitment: it is not taken.
    const InvitationAnswer listed = ask(a, nonceOf('1'));
    EXPECT_EQ(listed.reason, DeclineReason::Waiting);
    EXPECT_TRUE(listed.hostNonce.isEmpty());
    EXPECT_EQ(requestOf(a).verificationCode, "");
    EXPECT_EQ(ask(a, {}), listed) << "the commitment again, nothing revealed";
    EXPECT_EQ(c->admission.allowRequest(QStringLiteral("desk-7")).error().code,
              DecisionError::Code::NotCheckable)
        << "no code yet";

    const InvitationAnswer revealed = ask(a, nonceOf('1'));
    ASSERT_EQ(revealed.hostNonce.size(), qsizetype(kCodeNonceBytes));
    EXPECT_EQ(revealed.commitment, listed.commitment);
    const auto committed = codeCommitment(bytes(host), bytes(a), bytes(revealed.hostNonce));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(committed->data()), 32), listed.commitment);
    const std::string codeA = requestOf(a).verificationCode;
    EXPECT_EQ(exchangeVerificationCode(bytes(host), bytes(a), bytes(revealed.hostNonce),
                                       bytes(nonceOf('1'))),
              codeA);
    EXPECT_EQ(ask(a, nonceOf('1')), revealed) << "asking again keeps the exchange";

    ask(b, {});
    ask(b, nonceOf('1'));
    const std::string codeB = requestOf(b).verificationCode;
    ASSERT_EQ(codeB.size(), 9u);
    EXPECT_NE(codeA, codeB) << "the same display value, another request";

    // The request gone and made again: another code.
    clock.seconds += 61;
    c->admission.expireRequests();
    ask(a, {});
    ask(a, nonceOf('1'));
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_NE(c->admission.requests()[0].verificationCode, codeA);
}

// A display that sends another value (it restarted and lost its own) starts the exchange over:
// a new commitment, and a new code once its value arrives. Each start-over is a new code to try,
// so it counts as a new claim to the id: twice a minute.
TEST_F(DeviceAdmissionTest, AnotherValueFromTheDisplayStartsTheExchangeOver) {
    auto c = start();
    const QString address = QStringLiteral("192.0.2.3");
    const auto ask = [&](const QByteArray& nonce) {
        return c->admission.handleInvitation(from("desk-7", 'a', address, nonce));
    };
    const InvitationAnswer first = ask({});
    ask(nonceOf('1'));
    const KnownDevice exchanged = c->admission.requests().at(0);
    ASSERT_EQ(exchanged.verificationCode.size(), 9u);

    const InvitationAnswer restarted = ask(nonceOf('2'));
    EXPECT_EQ(restarted.reason, DeclineReason::Waiting);
    EXPECT_NE(restarted.commitment, first.commitment);
    EXPECT_TRUE(restarted.hostNonce.isEmpty()) << "nothing revealed for a value seen already";
    EXPECT_EQ(c->admission.requests().at(0).verificationCode, "");
    EXPECT_NE(ask(nonceOf('2')).hostNonce.toHex().toStdString(), exchanged.hostNonce);
    const KnownDevice again = c->admission.requests().at(0);
    ASSERT_EQ(again.verificationCode.size(), 9u);
    EXPECT_NE(again.verificationCode, exchanged.verificationCode);

    // A third exchange within the minute is turned away and changes nothing.
    EXPECT_EQ(ask(nonceOf('3')).reason, DeclineReason::TooManyRequests);
    EXPECT_EQ(c->admission.requests().at(0), again);
    EXPECT_EQ(ask(nonceOf('2')).hostNonce.toHex().toStdString(), again.hostNonce);
    clock.seconds += 25;
    ask(nonceOf('2'));
    clock.seconds += 36;
    EXPECT_EQ(ask(nonceOf('3')).reason, DeclineReason::Waiting);
    EXPECT_EQ(c->admission.requests().at(0).verificationCode, "");
}

// A display that predates the exchange shows a code a stranger posing as a companion could have
// chosen. It is listed so that the person learns why, told to update, and while it asks nobody
// can be allowed with its id; once updated, it takes part in the exchange like any other.
TEST_F(DeviceAdmissionTest, ADisplayThatCannotDoTheExchangeMustBeUpdatedFirst) {
    auto c = start();
    const QString address = QStringLiteral("192.0.2.7");
    const auto oldDisplay = [&] {
        return c->admission.handleInvitation(
            Invitation{Peer::create(QString()), intro("desk-7", "Desk"), QByteArray(32, 'o'),
                       QByteArray(32, 'h'), QHostAddress(address)});
    };
    EXPECT_EQ(oldDisplay(), InvitationAnswer::declined(DeclineReason::UpdateDisplay));
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_TRUE(c->admission.requests()[0].needsUpdate);
    EXPECT_EQ(c->admission.requests()[0].verificationCode, "");
    const Decision notYet = c->admission.allowRequest(QStringLiteral("desk-7"));
    ASSERT_FALSE(notYet);
    EXPECT_EQ(notYet.error().code, DecisionError::Code::NotCheckable);
    EXPECT_NE(notYet.error().reason.find("update"), std::string::npos) << notYet.error().reason;

    // A second claim that does the exchange has a code, but cannot be allowed either while the
    // old display asks with the id: that display may be showing a stranger's code.
    c->admission.handleInvitation(from("desk-7", 'n', QStringLiteral("198.51.100.1")));
    c->admission.handleInvitation(
        from("desk-7", 'n', QStringLiteral("198.51.100.1"), nonceOf('n')));
    const std::string code = c->admission.requests().at(1).verificationCode;
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(c->admission.allowRequest(QStringLiteral("desk-7"), QString::fromStdString(code))
                  .error()
                  .code,
              DecisionError::Code::NotCheckable);
    // The old display updated: the same certificate now does the exchange, and can be allowed by
    // its code.
    clock.seconds += 25;
    oldDisplay();  // still asking as it was, then updated
    clock.seconds += 36;
    const auto updated = [&](const QByteArray& nonce) {
        return c->admission.handleInvitation(
            Invitation{Peer::create(QString()), withInviteCode(intro("desk-7", "Desk"), nonce),
                       QByteArray(32, 'o'), QByteArray(32, 'h'), QHostAddress(address)});
    };
    const InvitationAnswer begun = updated({});
    EXPECT_EQ(begun.reason, DeclineReason::Waiting);
    EXPECT_EQ(begun.commitment.size(), 32);
    EXPECT_FALSE(c->admission.requests().at(0).needsUpdate);
    updated(nonceOf('o'));
    const std::string own = c->admission.requests().at(0).verificationCode;
    ASSERT_EQ(own.size(), 9u);
    EXPECT_TRUE(c->admission.allowRequest(QStringLiteral("desk-7"), QString::fromStdString(own)));
    EXPECT_EQ(c->admission.knownDevices().at(0).fingerprint,
              QByteArray(32, 'o').toHex().toStdString());
}

// Nothing the user decides is kept in memory unless devices.json took it: with a folder in the
// way of the file, each decision says why and changes nothing; the same decision then works.
TEST_F(DeviceAdmissionTest, DecisionsThatCannotBeSavedChangeNothing) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    c->admission.handleInvitation(peer, intro("kept", "Kept"), QByteArray(32, 'k'));
    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("kept")));
    c->admission.handleInvitation(peer, intro("new", "New"), QByteArray(32, 'n'));
    const auto known = c->admission.knownDevices();
    const auto requests = c->admission.requests();
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("data/devices.json"))));
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("data/devices.json")));

    const struct {
        const char* what;
        std::function<Decision()> decide;
    } decisions[] = {
        {"allow", [&] { return c->admission.allowRequest(QStringLiteral("new")); }},
        {"deny", [&] { return c->admission.denyRequest(QStringLiteral("new")); }},
        {"disconnect", [&] { return c->admission.disconnectDevice(QStringLiteral("kept")); }},
        {"reconnect", [&] { return c->admission.reconnectDevice(QStringLiteral("kept")); }},
        {"forget", [&] { return c->admission.forgetDevice(QStringLiteral("kept")); }},
    };
    for (const auto& d : decisions) {
        SCOPED_TRACE(d.what);
        const Decision result = d.decide();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, DecisionError::Code::NotSaved);
        EXPECT_EQ(result.error().reason.rfind("couldn't save devices.json: ", 0), 0u)
            << result.error().reason;
        EXPECT_GT(result.error().reason.size(), std::string("couldn't save devices.json: ").size());
        EXPECT_EQ(c->admission.knownDevices(), known);
        EXPECT_EQ(c->admission.requests(), requests);
    }
    ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("data/devices.json"))).removeRecursively());
    for (const auto& d : decisions) {
        SCOPED_TRACE(d.what);
        if (std::string_view(d.what) != "deny") {  // the request is gone once allowed
            EXPECT_TRUE(d.decide());
        }
    }
    EXPECT_TRUE(c->admission.knownDevices().size() == 1u &&
                c->admission.knownDevices()[0].id == "new");
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->size(), 1u);
}

// Two displays on loopback over real TLS, each with its own certificate, asking with the same id:
// two requests, each with the code its display made with the companion through the exchange.
// Denying the stranger refuses only the stranger; the real device is allowed and pinned.
TEST_F(DeviceAdmissionTest, TwoCertificatesWithOneIdAreTwoRequests) {
    auto c = start();
    const auto realIdentity = TlsIdentity::generate(QStringLiteral("real"));
    const auto strangerIdentity = TlsIdentity::generate(QStringLiteral("stranger"));
    ASSERT_TRUE(realIdentity && strangerIdentity);
    RawDisplay real(*realIdentity), stranger(*strangerIdentity);
    const QByteArray desk7 = QByteArray::fromStdString(intro("desk-7", "Desk Seven"));
    const quint16 port = c->link.port();

    // The stranger asks first, with the real device's id. The first answer commits; the code
    // comes with the next.
    EXPECT_EQ(stranger.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(stranger.notice().reason, DeclineReason::Waiting);
    EXPECT_EQ(stranger.code(), "");
    const std::string strangerCode = stranger.inviteUntilCode(port, desk7);
    std::string log;
    {
        StderrCapture capture(dir.filePath(QStringLiteral("stderr")));
        EXPECT_EQ(real.invite(port, desk7), FrameKind::Decline);
        log = capture.text();
    }
    EXPECT_NE(log.find("device desk-7 asks with another certificate"), std::string::npos) << log;
    EXPECT_EQ(real.notice().reason, DeclineReason::Waiting);
    const std::string realCode = real.inviteUntilCode(port, desk7);
    ASSERT_EQ(c->admission.requests().size(), 2u);
    EXPECT_EQ(c->admission.requests()[0].verificationCode, strangerCode);
    EXPECT_FALSE(c->admission.requests()[0].secondClaim);
    EXPECT_EQ(c->admission.requests()[1].verificationCode, realCode);
    EXPECT_TRUE(c->admission.requests()[1].secondClaim);
    ASSERT_EQ(realCode.size(), 9u);
    EXPECT_NE(realCode, strangerCode);

    // Which one is meant must be said by its code.
    const auto unsure = c->admission.denyRequest(QStringLiteral("desk-7"));
    ASSERT_FALSE(unsure);
    EXPECT_EQ(unsure.error().code, DecisionError::Code::Ambiguous);
    EXPECT_EQ(c->admission.denyRequest(QStringLiteral("desk-7"), QStringLiteral("0000 0000"))
                  .error()
                  .code,
              DecisionError::Code::NotFound);
    ASSERT_TRUE(c->admission.denyRequest(QStringLiteral("desk-7"),
                                         QString::fromStdString(strangerCode).remove(u' ')));
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].verificationCode, realCode);

    // The refused stranger is told so and lists nothing; the real device still waits.
    EXPECT_EQ(stranger.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(stranger.notice().reason, DeclineReason::Refused);
    EXPECT_EQ(real.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(real.notice().reason, DeclineReason::Waiting);
    EXPECT_EQ(real.code(), realCode) << "the same request keeps its code";
    ASSERT_EQ(c->admission.requests().size(), 1u);

    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("desk-7")));
    ASSERT_EQ(c->admission.knownDevices().size(), 1u);
    const KnownDevice& pinned = c->admission.knownDevices()[0];
    EXPECT_EQ(pinned.fingerprint, real.fingerprint().toHex().toStdString());
    EXPECT_EQ(pinned.refusedFingerprints,
              std::vector<std::string>{stranger.fingerprint().toHex().toStdString()});
    EXPECT_EQ(real.invite(port, desk7), FrameKind::Accept);
    EXPECT_EQ(stranger.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(stranger.notice().reason, DeclineReason::Refused);

    // Disconnected, the device is refused with its own certificate; the stranger stays refused;
    // a third certificate may ask and is marked a second claim. Forgetting clears every claim.
    ASSERT_TRUE(c->admission.disconnectDevice(QStringLiteral("desk-7")));
    EXPECT_EQ(real.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(real.notice().reason, DeclineReason::Refused);
    EXPECT_EQ(stranger.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(stranger.notice().reason, DeclineReason::Refused);
    clock.seconds += 61;  // desk-7 was claimed twice this minute
    RawDisplay third(*TlsIdentity::generate(QStringLiteral("third")));
    EXPECT_EQ(third.invite(port, desk7), FrameKind::Decline);
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_TRUE(c->admission.requests()[0].secondClaim);
    ASSERT_TRUE(c->admission.forgetDevice(QStringLiteral("desk-7")));
    EXPECT_TRUE(c->admission.requests().empty());
    EXPECT_TRUE(c->admission.knownDevices().empty());
    EXPECT_EQ(stranger.invite(port, desk7), FrameKind::Decline);
    EXPECT_EQ(stranger.notice().reason, DeclineReason::Waiting);
}

// The whole exchange over the real link: a display's own link (the device role) asks, the code
// it reports is the one the companion lists, and the display is let in once that is allowed.
// A display whose software predates the exchange is told to update.
TEST_F(DeviceAdmissionTest, ADisplaysLinkAndTheCompanionAgreeOnTheCode) {
    auto c = start();
    testing::TestDevice display(c->link, QStringLiteral("desk-7"));
    QList<HostDecline> declines;
    display.link->onDeclined = [&](const Peer&, const HostDecline& d) { declines.append(d); };
    display.link->start();
    ASSERT_TRUE(testing::waitUntil(
        [&] { return !declines.isEmpty() && !declines.back().verificationCode.empty(); }));
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(declines.back().verificationCode, c->admission.requests()[0].verificationCode);
    EXPECT_EQ(declines.back().address, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(c->admission.allowRequest(
        QStringLiteral("desk-7"), QString::fromStdString(declines.back().verificationCode)));
    EXPECT_TRUE(testing::waitUntil([&] { return display.connected(); }));

    RawDevice old(*TlsIdentity::generate(QStringLiteral("old")));
    ASSERT_TRUE(old.connectTo(c->link.port()));
    EXPECT_EQ(old.invite(QByteArray::fromStdString(intro("desk-8", "Old"))), FrameKind::Decline);
    EXPECT_EQ(decodeDeclinePayload(old.answerPayload()).reason, DeclineReason::UpdateDisplay);
}

// A refusal written before refusals named a certificate refuses every certificate, as it did.
TEST_F(DeviceAdmissionTest, RefusalsFromOlderFilesStillRefuseTheId) {
    write("devices.json", R"([{"id":"ipad","name":"Desk","allowed":false}])");
    auto c = start();
    EXPECT_EQ(
        c->admission
            .handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), QByteArray(32, 'x'))
            .reason,
        DeclineReason::Refused);
    EXPECT_TRUE(c->admission.requests().empty());
}

TEST_F(DeviceAdmissionTest, IdsWithControlOrFormatCharactersAreRefused) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    for (const char* id :
         {"desk\u202E7", "\u2066desk\u2069", "desk\u200B7", "\u200Fdesk", "desk\t7", "desk\n",
          "desk\x7F", "desk\u2028", "desk\u0085", " ", "   ", "\u3000", "\u00A0 \u2003"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(c->admission.handleInvitation(peer, intro(id, "Desk"), QByteArray(32, 'c')));
    }
    EXPECT_TRUE(c->admission.requests().empty());
    // Letters of any script are welcome; names are cleaned rather than refused.
    c->admission.handleInvitation(peer, intro("Schreibtisch-\u00FC-\u684C", "Desk\u202E 7"),
                                  QByteArray(32, 'c'));
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].name, "Desk 7");
}

}  // namespace
}  // namespace velmora
