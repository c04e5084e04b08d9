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
    c->admission.handleInvitation(Peer::create(QString()), intro("a", "A"), {});
    c->admission.handleInvitation(Peer::create(QString()), intro("b", "B"), {});
    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("a")));
    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("b")));
    const Peer a1 = Peer::create(QString()), a2 = Peer::create(QString()),
               b = Peer::create(QString());
    ASSERT_TRUE(c->admission.handleInvitation(a1, intro("a", "A"), {}));
    ASSERT_TRUE(c->admission.handleInvitation(b, intro("b", "B"), {}));
    // A report listing only a1 arrives before b's session is connected: b keeps its mapping.
    c->admission.handlePeersChanged({a1});
    EXPECT_TRUE(c->admission.isAdmitted(b));
    c->admission.handlePeersChanged({a1, b});
    EXPECT_EQ(c->admission.connectedIDs(),
              (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // The same device on two peers counts once.
    ASSERT_TRUE(c->admission.handleInvitation(a2, intro("a", "A"), {}));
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
    ASSERT_TRUE(c->admission.handleInvitation(late, intro("a", "A"), {}));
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

Invitation from(const std::string& id, char certificate, const QString& address) {
    return Invitation{Peer::create(QString()), intro(id, "Device " + id),
                      QByteArray(32, certificate), QByteArray(32, '\x7f'), QHostAddress(address)};
}

// The attack that used to work: strangers filling the list until the real request gave way,
// then asking in its place. A waiting request now stays; newcomers are turned away instead,
// and one address cannot fill the list or try codes quickly.
TEST_F(DeviceAdmissionTest, AWaitingRequestIsNeverPushedOutByStrangers) {
    auto c = start();
    const InvitationAnswer real =
        c->admission.handleInvitation(from("desk-7", 'R', QStringLiteral("192.0.2.1")));
    EXPECT_EQ(real.reason, DeclineReason::Waiting);
    const KnownDevice waiting = c->admission.requests().at(0);

    // 40 strangers from 40 addresses, half of them claiming the real device's id.
    int turnedAway = 0;
    for (int i = 0; i < 40; ++i) {
        clock.seconds += 0.5;
        const std::string id = i % 2 ? "desk-7" : "stranger-" + std::to_string(i);
        const auto answer = c->admission.handleInvitation(
            from(id, static_cast<char>(i), QStringLiteral("198.51.100.%1").arg(i + 1)));
        turnedAway += answer.reason == DeclineReason::TooManyRequests;
    }
    EXPECT_EQ(turnedAway, 40 - 31);
    ASSERT_EQ(c->admission.requests().size(), 32u);
    EXPECT_EQ(c->admission.requests().front(), waiting);
    // The real device asking again keeps its request, its nonce and so its code.
    clock.seconds += 1;
    const InvitationAnswer again =
        c->admission.handleInvitation(from("desk-7", 'R', QStringLiteral("192.0.2.1")));
    EXPECT_EQ(again, real);
    EXPECT_EQ(c->admission.requests().front().verificationCode, waiting.verificationCode);
    EXPECT_FALSE(waiting.secondClaim);
    EXPECT_TRUE(c->admission.requests().at(2).secondClaim);  // the first stranger with "desk-7"

    // One address: 8 requests wait at once, and it makes 16 new ones a minute (one certificate
    // inventing ids replaces its own request, but each is a new code to try).
    auto d = std::make_unique<CompanionRig>(dir, clockOf(clock));
    const QString one = QStringLiteral("203.0.113.9");
    QList<DeclineReason> reasons;
    for (int i = 0; i < 10; ++i)
        reasons.append(
            d->admission.handleInvitation(from("s" + std::to_string(i), char('A' + i), one))
                .reason);
    EXPECT_EQ(reasons.count(DeclineReason::Waiting), 8);
    EXPECT_EQ(reasons.mid(8).count(DeclineReason::TooManyRequests), 2);
    reasons.clear();
    for (int i = 0; i < 10; ++i)
        reasons.append(
            d->admission.handleInvitation(from("t" + std::to_string(i), 'A', one)).reason);
    EXPECT_EQ(reasons.count(DeclineReason::Waiting), 8) << "16 in the minute";
    EXPECT_EQ(reasons.mid(8).count(DeclineReason::TooManyRequests), 2);
    clock.seconds += 61;
    d->admission.expireRequests();
    EXPECT_EQ(d->admission.handleInvitation(from("late", 'L', one)).reason, DeclineReason::Waiting);
}

// Two certificates whose six-digit codes of earlier versions are equal (the first four bytes
// of their fingerprints are): their requests' codes differ, and a request's code is new each
// time a request is made.
TEST_F(DeviceAdmissionTest, CodesAreBoundToTheRequestNotOnlyToTheCertificate) {
    auto c = start();
    QByteArray a(32, 'a'), b(32, 'b');
    for (QByteArray* f : {&a, &b})
        f->replace(0, 4, QByteArray::fromHex("3a5f01c2"));
    const auto oldCode = [](const QByteArray& f) {
        return verificationCode(
            std::span(reinterpret_cast<const std::uint8_t*>(f.constData()), 32));
    };
    ASSERT_EQ(oldCode(a), oldCode(b));

    const QByteArray host(32, 'h');
    const auto ask = [&](const QByteArray& cert) {
        return c->admission.handleInvitation(
            Invitation{Peer::create(QString()), intro("desk-7", "Desk"), cert, host, {}});
    };
    const InvitationAnswer first = ask(a);
    const InvitationAnswer second = ask(b);
    ASSERT_EQ(c->admission.requests().size(), 2u);
    const std::string codeA = c->admission.requests()[0].verificationCode;
    const std::string codeB = c->admission.requests()[1].verificationCode;
    EXPECT_NE(codeA, codeB);
    EXPECT_NE(first.nonce, second.nonce);
    for (const std::string& code : {codeA, codeB}) {
        ASSERT_EQ(code.size(), 9u) << code;
        EXPECT_EQ(code[4], ' ');
    }
    // What the display computes from the decline is what the companion shows.
    const auto bytes = [](const QByteArray& x) {
        return std::span(reinterpret_cast<const std::uint8_t*>(x.constData()),
                         static_cast<std::size_t>(x.size()));
    };
    EXPECT_EQ(requestVerificationCode(bytes(host), bytes(a), bytes(first.nonce)), codeA);

    // The request gone and made again: another code.
    clock.seconds += 31;
    c->admission.expireRequests();
    ask(a);
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_NE(c->admission.requests()[0].verificationCode, codeA);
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

// Two real devices on loopback, each with its own certificate, asking with the same id: two
// requests, each with the code its display computes from the decline. Denying the stranger
// refuses only the stranger; the real device is allowed and pinned.
TEST_F(DeviceAdmissionTest, TwoCertificatesWithOneIdAreTwoRequests) {
    auto c = start();
    const auto real = TlsIdentity::generate(QStringLiteral("real"));
    const auto stranger = TlsIdentity::generate(QStringLiteral("stranger"));
    ASSERT_TRUE(real && stranger);
    const QByteArray desk7 = QByteArray::fromStdString(intro("desk-7", "Desk Seven"));
    DeclineNotice notice;
    const auto ask = [&](const TlsIdentity& identity, const QByteArray& context) {
        RawDevice device(identity);
        EXPECT_TRUE(device.connectTo(c->link.port()));
        const auto answer = device.invite(context);
        notice = decodeDeclinePayload(device.answerPayload());
        return answer;
    };
    const auto displayCode = [&](const TlsIdentity& identity) {
        const QByteArray host = c->link.certificateFingerprint();
        const QByteArray own = certificateFingerprint(identity.certificate);
        const auto bytes = [](const QByteArray& x) {
            return std::span(reinterpret_cast<const std::uint8_t*>(x.constData()),
                             static_cast<std::size_t>(x.size()));
        };
        return requestVerificationCode(bytes(host), bytes(own), bytes(notice.nonce));
    };

    // The stranger asks first, with the real device's id.
    EXPECT_EQ(ask(*stranger, QByteArray::fromStdString(intro("desk-7", "Desk Seven"))),
              FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Waiting);
    const std::string strangerCode = displayCode(*stranger);
    std::string log;
    {
        StderrCapture capture(dir.filePath(QStringLiteral("stderr")));
        EXPECT_EQ(ask(*real, desk7), FrameKind::Decline);
        log = capture.text();
    }
    EXPECT_NE(log.find("device desk-7 asks with another certificate"), std::string::npos) << log;
    EXPECT_EQ(notice.reason, DeclineReason::Waiting);
    const std::string realCode = displayCode(*real);
    ASSERT_EQ(c->admission.requests().size(), 2u);
    EXPECT_EQ(c->admission.requests()[0].verificationCode, strangerCode);
    EXPECT_FALSE(c->admission.requests()[0].secondClaim);
    EXPECT_EQ(c->admission.requests()[1].verificationCode, realCode);
    EXPECT_TRUE(c->admission.requests()[1].secondClaim);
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
    EXPECT_EQ(ask(*stranger, desk7), FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Refused);
    EXPECT_EQ(ask(*real, desk7), FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Waiting);
    EXPECT_EQ(displayCode(*real), realCode) << "the same request keeps its code";
    ASSERT_EQ(c->admission.requests().size(), 1u);

    ASSERT_TRUE(c->admission.allowRequest(QStringLiteral("desk-7")));
    ASSERT_EQ(c->admission.knownDevices().size(), 1u);
    const KnownDevice& pinned = c->admission.knownDevices()[0];
    EXPECT_EQ(pinned.fingerprint, certificateFingerprint(real->certificate).toHex().toStdString());
    EXPECT_EQ(pinned.refusedFingerprints,
              std::vector<std::string>{
                  certificateFingerprint(stranger->certificate).toHex().toStdString()});
    EXPECT_EQ(ask(*real, desk7), FrameKind::Accept);
    EXPECT_EQ(ask(*stranger, desk7), FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Refused);

    // Disconnected, the device is refused with its own certificate; the stranger stays refused;
    // a third certificate may ask and is marked a second claim. Forgetting clears every claim.
    ASSERT_TRUE(c->admission.disconnectDevice(QStringLiteral("desk-7")));
    EXPECT_EQ(ask(*real, desk7), FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Refused);
    EXPECT_EQ(ask(*stranger, desk7), FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Refused);
    RawDevice third;
    ASSERT_TRUE(third.connectTo(c->link.port()));
    EXPECT_EQ(third.invite(desk7), FrameKind::Decline);
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_TRUE(c->admission.requests()[0].secondClaim);
    ASSERT_TRUE(c->admission.forgetDevice(QStringLiteral("desk-7")));
    EXPECT_TRUE(c->admission.requests().empty());
    EXPECT_TRUE(c->admission.knownDevices().empty());
    EXPECT_EQ(ask(*stranger, desk7), FrameKind::Decline);
    EXPECT_EQ(notice.reason, DeclineReason::Waiting);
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
