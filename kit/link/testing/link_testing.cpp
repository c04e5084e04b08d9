#include "kit/link/testing/link_testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <string_view>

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
    // Long enough for a handshake on a loaded machine under the sanitizers.
    o.inviteDeadline = std::chrono::milliseconds(3000);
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

QByteArray foreignIdentityPem(const char* keyKind) {
    EVP_PKEY* key = std::string_view(keyKind) == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(keyKind);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(keyKind), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, qsizetype(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

TlsIdentity foreignIdentity(const char* keyKind) {
    const QByteArray pem = foreignIdentityPem(keyKind);
    const QSsl::KeyAlgorithm algorithm = std::string_view(keyKind) == "RSA" ? QSsl::Rsa : QSsl::Ec;
    return TlsIdentity{QSslCertificate::fromData(pem, QSsl::Pem).value(0),
                       QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey)};
}

RawDevice::RawDevice(const TlsIdentity& identity) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_3);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setLocalCertificate(identity.certificate);
    tls.setPrivateKey(identity.privateKey);
    m_socket.setSslConfiguration(tls);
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
    m_answerPayload = answer->payload;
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

RawDisplay::RawDisplay(TlsIdentity identity)
    : m_identity(std::move(identity)),
      m_fingerprint(certificateFingerprint(m_identity.certificate)) {}

std::optional<FrameKind> RawDisplay::invite(quint16 port, const QByteArray& intro) {
    RawDevice device(m_identity);
    if (!device.connectTo(port))
        return std::nullopt;
    const QByteArray host = certificateFingerprint(device.socket().peerCertificate());
    const std::string context = withInviteCode(intro.toStdString(), m_exchange.nonceFor(host));
    const auto answer = device.invite(QByteArray::fromStdString(context));
    m_notice = answer == FrameKind::Decline ? decodeDeclinePayload(device.answerPayload())
                                            : DeclineNotice{};
    m_code = answer == FrameKind::Decline ? m_exchange.onDecline(host, m_fingerprint, m_notice,
                                                                 std::chrono::steady_clock::now())
                                          : std::string();
    return answer;
}

std::string RawDisplay::inviteUntilCode(quint16 port, const QByteArray& intro, int invitations) {
    for (int i = 0; i < invitations && m_code.empty(); ++i) {
        if (invite(port, intro) != FrameKind::Decline)
            break;
    }
    return m_code;
}

}  // namespace velmora::testing
