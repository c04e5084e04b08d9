#pragma once
// Helpers for tests and benchmarks of the peer link: options with short time limits and
// identities in a temporary folder, a host on 127.0.0.1, devices that connect to it by address,
// and a hand-driven TLS client that can break the protocol on purpose.
// Thread: main (event loop) only.

#include <QSslSocket>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <ostream>

#include "kit/link/device_code_exchange.h"
#include "kit/link/frame_codec.h"
#include "kit/link/peer_link.h"
#include "kit/link/tls_identity.h"
#include "testing/qstring_printer.h"

namespace velmora::testing {

// Waits on the event loop until `done` holds; false after `timeoutMs`. The limit only keeps a
// broken build from hanging; no test depends on how fast anything is.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 15000);

// Benchmarks: a QCoreApplication for the process if none exists yet, and the event loop run
// until `done` holds, without a time limit (a heartbeat keeps a lost wake-up from hanging it).
void ensureApplication();
void runUntil(const std::function<bool()>& done);

// 127.0.0.1, any port, no DNS-SD, the identity in `dir`, and time limits in milliseconds.
PeerLinkOptions localOptions(const QString& identityDir);

// A host link with its own identity folder, started and listening on 127.0.0.1.
struct TestHost {
    explicit TestHost(PeerLinkOptions options = {}, bool useDefaults = true);
    // The local options with `adjust` applied (limits lowered for an attack, …).
    explicit TestHost(const std::function<void(PeerLinkOptions&)>& adjust);
    QTemporaryDir dir;
    std::unique_ptr<PeerLink> link;
    QList<std::pair<WireMessage, Peer>> received;
};

// A device link aimed at `host`, recording what it sees. Not started: call link->start().
struct TestDevice {
    TestDevice(const PeerLink& host, const QString& deviceID, PeerLinkOptions options = {},
               bool useDefaults = true);
    QTemporaryDir dir;
    std::unique_ptr<PeerLink> link;
    QList<WireMessage> received;
    QList<PeerLink::Ending> endings;
    bool connected() const { return !link->connectedPeers().isEmpty(); }
};

// A self-signed certificate and its key in one PEM text, with a key of another kind than the
// link's own: "RSA" (2048 bits) or an EC curve name such as "P-384".
QByteArray foreignIdentityPem(const char* keyKind);
// The same, read as an identity a RawDevice can present.
TlsIdentity foreignIdentity(const char* keyKind);

// A TLS client that speaks frames by hand: presents its own certificate (unless told not to),
// invites, and then writes whatever a test wants, including faults.
class RawDevice {
  public:
    explicit RawDevice(bool presentCertificate = true, QSsl::SslProtocol protocol = QSsl::TlsV1_3);
    // Presents `identity` (of any key kind) instead of a fresh P-256 one.
    explicit RawDevice(const TlsIdentity& identity);
    // Connects to 127.0.0.1:port and waits for the handshake; false if the host refused it.
    bool connectTo(quint16 port);
    // Sends an invitation and waits for the answer frame.
    std::optional<FrameKind> invite(const QByteArray& context);
    // The payload of the last answer invite() read (a decline's reason, an accept's name).
    const QByteArray& answerPayload() const { return m_answerPayload; }
    void write(const QByteArray& bytes) { m_socket.write(bytes); }
    // Waits until the host has closed the connection.
    bool waitClosed();
    // The whole frames received so far (reads what the socket holds, without waiting).
    QList<Frame> takeFrames();
    // A device that stops reading: the socket then buffers at most `bytes` and TCP holds back
    // the rest. 0 reads everything again.
    void limitReading(qint64 bytes) { m_socket.setReadBufferSize(bytes); }
    QSslSocket& socket() { return m_socket; }

  private:
    QTemporaryDir m_dir;
    QSslSocket m_socket;
    FrameReader m_reader;
    QByteArray m_answerPayload;
};

// A display's invitations made by hand: each on a new connection with one identity, carrying the
// code exchange as a display does (docs/peer-protocol.md §4.1), so a test sees each answer.
class RawDisplay {
  public:
    explicit RawDisplay(TlsIdentity identity);
    // One invitation to 127.0.0.1:port with `intro` and this display's part of the exchange;
    // the answer's kind, or absent when the connection failed.
    std::optional<FrameKind> invite(quint16 port, const QByteArray& intro);
    // Invites until the exchange made a code or `invitations` were made; the code, or empty.
    std::string inviteUntilCode(quint16 port, const QByteArray& intro, int invitations = 4);
    // What the last decline said, and the code it completed (empty when it completed none).
    const DeclineNotice& notice() const { return m_notice; }
    const std::string& code() const { return m_code; }
    const QByteArray& fingerprint() const { return m_fingerprint; }
    DeviceCodeExchange& exchange() { return m_exchange; }

  private:
    TlsIdentity m_identity;
    QByteArray m_fingerprint;
    DeviceCodeExchange m_exchange;
    DeclineNotice m_notice;
    std::string m_code;
};

}  // namespace velmora::testing
