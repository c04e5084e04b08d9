#include "kit/link/testing/link_testing.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include "kit/link/tls_identity.h"

namespace velmora::testing {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    return QTest::qWaitFor(done, timeoutMs);
}

void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "velmora-bench";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

void runUntil(const std::function<bool()>& done) {
    QTimer heartbeat;
    heartbeat.start(50);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

PeerLinkOptions localOptions(const QString& identityDir) {
    PeerLinkOptions o;
    o.listenAddress = QHostAddress::LocalHost;
    o.port = 0;
    o.advertise = false;
    o.identityDirectory = identityDir;
    o.inviteDeadline = std::chrono::milliseconds(400);
    o.silenceLimit = std::chrono::milliseconds(3000);
    o.inviteTimeout = std::chrono::milliseconds(3000);
    o.reinviteDelay = std::chrono::milliseconds(50);
    return o;
}

TestHost::TestHost(PeerLinkOptions options, bool useDefaults) {
    if (useDefaults)
        options = localOptions(dir.path());
    link = std::make_unique<PeerLink>(PeerLink::Role::Host, QStringLiteral("Test Host"), options);
    link->onMessage = [this](const WireMessage& m, const Peer& p) { received.append({m, p}); };
    link->start();
}

TestHost::TestHost(const std::function<void(PeerLinkOptions&)>& adjust) {
    PeerLinkOptions options = localOptions(dir.path());
    adjust(options);
    link = std::make_unique<PeerLink>(PeerLink::Role::Host, QStringLiteral("Test Host"), options);
    link->onMessage = [this](const WireMessage& m, const Peer& p) { received.append({m, p}); };
    link->start();
}

TestDevice::TestDevice(const PeerLink& host, const QString& deviceID, PeerLinkOptions options,
                       bool useDefaults) {
    if (useDefaults)
        options = localOptions(dir.path());
    link = std::make_unique<PeerLink>(PeerLink::Role::Device, deviceID, options);
    link->setIntro(DeviceIntro{deviceID.toStdString(), "Desk " + deviceID.toStdString()});
    link->setFixedHost(QStringLiteral("127.0.0.1"), host.port());
    link->onMessage = [this](const WireMessage& m, const Peer&) { received.append(m); };
    link->onSessionEnded = [this](const Peer&, PeerLink::Ending e, const QString&) {
        endings.append(e);
    };
}

RawDevice::RawDevice(bool presentCertificate, QSsl::SslProtocol protocol) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(protocol);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    if (presentCertificate) {
        auto identity = TlsIdentity::generate(QStringLiteral("raw"));
        tls.setLocalCertificate(identity->certificate);
        tls.setPrivateKey(identity->privateKey);
    }
    m_socket.setSslConfiguration(tls);
}

bool RawDevice::connectTo(quint16 port) {
    m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    // With TLS 1.3 the client finishes its handshake before the server has judged the client's
    // certificate, so a refusal shows only as the connection closing soon after.
    waitUntil([&] {
        return m_socket.isEncrypted() || m_socket.state() == QAbstractSocket::UnconnectedState;
    });
    return m_socket.isEncrypted();
}

std::optional<FrameKind> RawDevice::invite(const QByteArray& context) {
    m_socket.write(encodeFrame(FrameKind::Invite, context));
    std::optional<Frame> answer;
    waitUntil([&] {
        m_reader.append(m_socket.readAll());
        answer = m_reader.next();
        return answer.has_value() || m_socket.state() == QAbstractSocket::UnconnectedState;
    });
    if (!answer)
        return std::nullopt;
    return answer->kind;
}

QList<Frame> RawDevice::takeFrames() {
    m_reader.append(m_socket.readAll());
    QList<Frame> frames;
    while (auto f = m_reader.next())
        frames.append(std::move(*f));
    return frames;
}

bool RawDevice::waitClosed() {
    return waitUntil([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; });
}

}  // namespace velmora::testing
