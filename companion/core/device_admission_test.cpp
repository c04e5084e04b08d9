#include "companion/core/device_admission.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/verification_code.h"

namespace velmora {
namespace {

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

std::string codeOf(const TlsIdentity& identity) {
    const QByteArray print = certificateFingerprint(identity.certificate);
    return verificationCode(std::span(reinterpret_cast<const std::uint8_t*>(print.constData()),
                                      static_cast<std::size_t>(print.size())));
}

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

    c->admission.allowRequest(QStringLiteral("ipad"));
    c->admission.denyRequest(QStringLiteral("phone"));
    c->admission.allowRequest(QStringLiteral("nobody"));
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
    c->admission.allowRequest(QStringLiteral("ipad"));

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
    c->admission.allowRequest(QStringLiteral("a"));
    c->admission.allowRequest(QStringLiteral("b"));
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

    // Many certificates: at most 32 wait, the newest.
    for (int i = 0; i < 100; ++i) {
        clock.seconds += 0.01;
        c->admission.handleInvitation(peer, intro("device-" + std::to_string(i), "D"),
                                      QByteArray(32, static_cast<char>(i)));
    }
    ASSERT_EQ(c->admission.requests().size(), 32u);
    EXPECT_EQ(c->admission.requests().front().id, "device-68");
    EXPECT_EQ(c->admission.requests().back().id, "device-99");
    EXPECT_FALSE(exists("devices.json"));

    // A refused device, not pinned to anything, renames nothing on disk.
    c->admission.denyRequest(QStringLiteral("device-99"));
    const std::string before = read("devices.json");
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(c->admission.handleInvitation(
            peer, intro("device-99", std::string(64 * 1024, 'N')), QByteArray(32, 'z')));
    EXPECT_EQ(read("devices.json"), before);
    EXPECT_EQ(c->admission.knownDevices()[0].name, "D");
}

// Two real devices on loopback, each with its own certificate, asking with the same id: the
// request stays with the first, shows its code, and allowing it pins the first.
TEST_F(DeviceAdmissionTest, AWaitingRequestStaysWithTheCertificateThatMadeIt) {
    auto c = start();
    const auto real = TlsIdentity::generate(QStringLiteral("real"));
    const auto stranger = TlsIdentity::generate(QStringLiteral("stranger"));
    ASSERT_TRUE(real && stranger);
    const QByteArray desk7 = QByteArray::fromStdString(intro("desk-7", "Desk Seven"));
    const auto ask = [&](const TlsIdentity& identity, const QByteArray& context) {
        RawDevice device(identity);
        EXPECT_TRUE(device.connectTo(c->link.port()));
        return device.invite(context);
    };

    EXPECT_EQ(ask(*real, desk7), FrameKind::Decline);
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].verificationCode, codeOf(*real));
    EXPECT_EQ(c->admission.requests()[0].verificationCode.size(), 7u);
    EXPECT_NE(codeOf(*real), codeOf(*stranger));

    std::string log;
    {
        StderrCapture capture(dir.filePath(QStringLiteral("stderr")));
        EXPECT_EQ(ask(*stranger, QByteArray::fromStdString(intro("desk-7", "Not the desk"))),
                  FrameKind::Decline);
        log = capture.text();
    }
    EXPECT_NE(log.find("refused device desk-7: another certificate is waiting"), std::string::npos)
        << log;
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].name, "Desk Seven");
    EXPECT_EQ(c->admission.requests()[0].verificationCode, codeOf(*real));

    // The same certificate asking again refreshes its own request.
    clock.seconds += 5;
    EXPECT_EQ(ask(*real, desk7), FrameKind::Decline);
    ASSERT_EQ(c->admission.requests().size(), 1u);
    EXPECT_EQ(c->admission.requests()[0].lastSeen, clock);

    c->admission.allowRequest(QStringLiteral("desk-7"));
    ASSERT_EQ(c->admission.knownDevices().size(), 1u);
    EXPECT_TRUE(c->admission.knownDevices()[0].verificationCode.empty());
    EXPECT_EQ(ask(*real, desk7), FrameKind::Accept);
    EXPECT_EQ(ask(*stranger, desk7), FrameKind::Decline);
}

TEST_F(DeviceAdmissionTest, IdsWithControlOrFormatCharactersAreRefused) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    for (const char* id : {"desk\u202E7", "\u2066desk\u2069", "desk\u200B7", "\u200Fdesk",
                           "desk\t7", "desk\n", "desk\x7F", "desk\u2028", "desk\u0085"}) {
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
