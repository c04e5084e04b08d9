#include "kit/link/peer_session.h"

#include <algorithm>

#include "kit/link/tls_identity.h"

namespace velmora {

namespace {

// How long a closing session waits for its last frames to drain before it aborts.
constexpr std::chrono::milliseconds kCloseGrace{5000};
// Before admission the socket may still hold the tail of the TLS handshake (certificate,
// session tickets) when the first frame is queued; this much of it is not held against the
// peer.
constexpr qint64 kHandshakeAllowance = 16 * 1024;
// The queue key of pings (the link's keys are positive).
constexpr int kPingKey = -1;
// What a connected session's socket buffers: the frames one wake-up delivers at most. Larger
// frames are gathered over several wake-ups; the rest of what a peer sends waits in the kernel.
constexpr qint64 kConnectedReadBuffer = 64 * 1024;

QString faultText(const FrameReader& reader) {
    switch (reader.fault()) {
        case FrameReader::Fault::TooLarge:
            return QStringLiteral("frame larger than %1 bytes").arg(reader.maxPayload());
        case FrameReader::Fault::UnknownKind:
            return QStringLiteral("frame of an unknown kind");
        case FrameReader::Fault::None:
            break;
    }
    return {};
}

}  // namespace

PeerSession::PeerSession(End end, QSslSocket* socket, const PeerLinkOptions& options,
                         QObject* parent)
    : QObject(parent),
      m_end(end),
      m_socket(socket),
      m_silenceLimit(options.silenceLimit),
      m_writeThreshold(std::max<qint64>(1, options.socketWriteThreshold)),
      m_maxUnsent(options.maxUnsentBytes),
      m_maxUnsentUnadmitted(qint64(options.maxInvitationBytes) + kFrameHeaderBytes +
                            kHandshakeAllowance) {
    m_socket->setParent(this);
    // Until admitted: frames no larger than an invitation needs, and a socket buffer just big
    // enough for one such frame, so the rest of what a peer pushes waits in the kernel.
    m_reader.setMaxPayload(options.maxInvitationBytes);
    m_socket->setReadBufferSize(qint64(m_reader.maxPayload()) + kFrameHeaderBytes);
    m_deadline.setSingleShot(true);
    m_silence.setSingleShot(true);
    m_silence.setInterval(m_silenceLimit);
    m_stall.setSingleShot(true);
    m_stall.setInterval(options.sendStallLimit);
    // Three pings per silence limit, so one lost to a busy peer does not get us dropped.
    m_ping.setInterval(std::max(std::chrono::milliseconds(1), m_silenceLimit / 3));

    connect(m_socket, &QSslSocket::encrypted, this, &PeerSession::onEncrypted);
    connect(m_socket, &QSslSocket::readyRead, this, &PeerSession::onReadyRead);
    connect(m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Self-signed certificates are the design: trust comes from pinning fingerprints, not
        // from an authority. A peer without any certificate is refused.
        for (const QSslError& e : errors) {
            if (e.error() == QSslError::NoPeerCertificate) {
                close(Ending::Failed, QStringLiteral("the peer presented no certificate"), false);
                return;
            }
        }
        m_socket->ignoreSslErrors();
    });
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        close(m_state == State::Connected ? Ending::Lost : Ending::Failed, m_socket->errorString(),
              false);
    });
    connect(m_socket, &QSslSocket::disconnected, this, [this] {
        close(m_state == State::Connected ? Ending::Lost : Ending::Failed,
              QStringLiteral("the peer closed the connection"), false);
    });
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        close(Ending::TimedOut,
              m_end == End::Host ? QStringLiteral("no invitation in time")
                                 : QStringLiteral("the invitation timed out"),
              false);
    });
    connect(&m_silence, &QTimer::timeout, this, [this] {
        close(Ending::Lost, QStringLiteral("the peer was silent for too long"), false);
    });
    // An unsent ping is as good as a newer one.
    connect(&m_ping, &QTimer::timeout, this, [this] { writeFrame(FrameKind::Ping, {}, kPingKey); });
    connect(&m_stall, &QTimer::timeout, this,
            [this] { close(Ending::Lost, QStringLiteral("the peer stopped reading"), false); });
    connect(m_socket, &QSslSocket::bytesWritten, this, &PeerSession::onBytesWritten);
    connect(m_socket, &QSslSocket::encryptedBytesWritten, this, &PeerSession::onBytesWritten);
}

PeerSession* PeerSession::acceptIncoming(qintptr descriptor, const QSslConfiguration& tls,
                                         const PeerLinkOptions& options, QObject* parent) {
    auto* socket = new QSslSocket;
    auto* session = new PeerSession(End::Host, socket, options, parent);
    session->m_peer = Peer::create({});
    // The deadline runs from the TCP connection, so a client that never finishes the handshake
    // is dropped as surely as one that never invites.
    session->m_deadline.start(options.inviteDeadline);
    if (!socket->setSocketDescriptor(descriptor)) {
        session->close(Ending::Failed, socket->errorString(), false);
        return session;
    }
    // A read buffer size set before the descriptor reaches the plain socket too.
    socket->setReadBufferSize(socket->readBufferSize());
    bool v4 = false;
    const quint32 ipv4 = socket->peerAddress().toIPv4Address(&v4);
    session->m_peerAddress = v4 ? QHostAddress(ipv4) : socket->peerAddress();
    socket->setSslConfiguration(tls);
    socket->startServerEncryption();
    return session;
}

PeerSession* PeerSession::connectOutgoing(const QString& label, const QString& host, quint16 port,
                                          const QSslConfiguration& tls,
                                          const PeerLinkOptions& options, InviteContext context,
                                          QObject* parent) {
    auto* socket = new QSslSocket;
    auto* session = new PeerSession(End::Device, socket, options, parent);
    session->m_peer = Peer::create(label);
    session->m_context = std::move(context);
    session->m_deadline.start(options.inviteTimeout);
    socket->setSslConfiguration(tls);
    socket->connectToHostEncrypted(host, port);
    return session;
}

void PeerSession::onEncrypted() {
    if (m_state != State::Handshaking)
        return;
    // The configuration asks for both already; checking the outcome costs nothing and keeps a
    // backend quirk from weakening the session.
    if (m_socket->sessionProtocol() != QSsl::TlsV1_3) {
        close(Ending::Failed, QStringLiteral("the peer did not use TLS 1.3"), false);
        return;
    }
    if (m_socket->peerCertificate().isNull()) {
        close(Ending::Failed, QStringLiteral("the peer presented no certificate"), false);
        return;
    }
    // The protocol's identities are EC P-256; an RSA or other key is refused, not merely
    // tolerated, so every pinned fingerprint names a key of the one kind.
    if (!hasP256Key(m_socket->peerCertificate())) {
        close(Ending::Failed,
              QStringLiteral("the peer's certificate does not have an EC P-256 key"), false);
        return;
    }
    m_peerFingerprint = certificateFingerprint(m_socket->peerCertificate());
    if (m_end == End::Host) {
        m_state = State::AwaitingInvite;
    } else {
        m_state = State::Inviting;
        const std::optional<std::string> context =
            m_context ? m_context(m_peerFingerprint) : std::nullopt;
        writeFrame(FrameKind::Invite,
                   context ? QByteArrayView(context->data(), qsizetype(context->size()))
                           : QByteArrayView());
    }
    // Bytes may have come with the last handshake record.
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

void PeerSession::onReadyRead() {
    if (m_state == State::Closed || m_state == State::Handshaking || m_readingHeld)
        return;
    m_reader.append(m_socket->readAll());
    if (m_state == State::Connected)
        m_silence.start();
    while (m_state != State::Closed) {
        std::optional<Frame> frame = m_reader.next();
        if (!frame)
            break;
        handleFrame(std::move(*frame));
    }
    if (m_state != State::Closed && m_reader.fault() != FrameReader::Fault::None) {
        close(Ending::Failed, faultText(m_reader), false);
        return;
    }
    if (m_state == State::AwaitingInvite || m_state == State::Inviting)
        Q_EMIT unadmittedBytesReceived();
}

qint64 PeerSession::heldBytes() const {
    return m_reader.bufferedBytes() + m_socket->bytesAvailable();
}

void PeerSession::becomeConnected() {
    m_state = State::Connected;
    // Admitted: frames up to the protocol's limit, and a socket read buffer that bounds what one
    // wake-up delivers, so that a peer sending without pause cannot keep the event loop busy.
    m_reader.setMaxPayload(kMaxFramePayloadBytes);
    m_socket->setReadBufferSize(kConnectedReadBuffer);
    m_silence.start();
    m_ping.start();
}

void PeerSession::handleFrame(Frame frame) {
    switch (frame.kind) {
        case FrameKind::Ping:
            writeFrame(FrameKind::Pong, frame.payload);
            return;
        case FrameKind::Pong:
            return;
        case FrameKind::Invite:
            if (m_end == End::Host && m_state == State::AwaitingInvite) {
                m_deadline.stop();
                m_state = State::Inviting;  // answered by accept() or decline()
                // The frame cannot say "no context" apart from "empty context"; both mean none.
                std::optional<std::string> context;
                if (!frame.payload.isEmpty())
                    context = std::string(frame.payload.constData(), size_t(frame.payload.size()));
                Q_EMIT inviteReceived(context);
                return;
            }
            break;
        case FrameKind::Accept:
            if (m_end == End::Device && m_state == State::Inviting) {
                m_deadline.stop();
                const QString name = QString::fromUtf8(frame.payload);
                m_peer = Peer::create(name.isEmpty() ? m_peer.displayName() : name);
                becomeConnected();
                Q_EMIT accepted();
                return;
            }
            break;
        case FrameKind::Decline:
            if (m_end == End::Device && m_state == State::Inviting) {
                m_declineNotice = decodeDeclinePayload(frame.payload);
                close(Ending::Declined,
                      QStringLiteral("the host declined the invitation: ") +
                          declineReasonText(m_declineNotice.reason),
                      true);
                return;
            }
            break;
        case FrameKind::Data:
            if (m_state == State::Connected) {
                Q_EMIT dataReceived(frame.payload);
                return;
            }
            break;
    }
    close(Ending::Failed, QStringLiteral("unexpected frame"), false);
}

void PeerSession::accept(const QString& hostDisplayName) {
    if (m_end != End::Host || m_state != State::Inviting)
        return;
    writeFrame(FrameKind::Accept, hostDisplayName.toUtf8());
    if (m_state == State::Closed)
        return;  // the peer had stopped reading
    becomeConnected();
}

void PeerSession::decline(const QByteArray& payload) {
    if (m_end != End::Host || m_state != State::Inviting)
        return;
    writeFrame(FrameKind::Decline, payload);
    close(Ending::Declined, QStringLiteral("declined"), true);
}

bool PeerSession::sendDataFrame(const QByteArray& frame, int replaces, QString* error) {
    if (m_state != State::Connected) {
        *error = QStringLiteral("the session is not connected");
        return false;
    }
    if (!enqueue(frame, replaces)) {
        *error = QStringLiteral("the peer does not read what is sent");
        return false;
    }
    return true;
}

void PeerSession::setReadingHeld(bool held) {
    if (m_readingHeld == held)
        return;
    m_readingHeld = held;
    // Data waiting unread is no silence; the limit starts over once reading resumes.
    if (held) {
        m_silence.stop();
        return;
    }
    if (m_state == State::Connected)
        m_silence.start();
    // What arrived while held raised no readyRead of its own (or filled the buffer, which stops
    // the socket reading until it is emptied): read it now, from the event loop rather than
    // from inside whoever released us.
    QTimer::singleShot(0, this, [this] {
        if (m_state == State::Connected && !m_readingHeld)
            onReadyRead();
    });
}

void PeerSession::writeFrame(FrameKind kind, QByteArrayView payload, int replaces) {
    enqueue(encodeFrame(kind, payload), replaces);
}

qint64 PeerSession::socketUnsent() const {
    // bytesToWrite() counts only what TLS has not encrypted yet; what it has waits in the
    // plain socket, and a peer that does not read makes that grow.
    return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
}

// What of the large frame has not yet left the socket (TLS adds a little to what the socket
// counts, so this is close, not exact), and never more than the socket holds.
qint64 PeerSession::largeFrameLeft() const {
    const qint64 inSocket = socketUnsent();
    const qint64 left = m_largeFrameEnd - (m_handedBytes - inSocket);
    return std::clamp<qint64>(left, 0, std::min(inSocket, m_largeFrameBytes));
}

qint64 PeerSession::unsentBytes() const {
    return m_queuedBytes + socketUnsent();
}

bool PeerSession::enqueue(QByteArray frame, int replaces) {
    if (m_state == State::Closed)
        return false;
    if (replaces != 0) {
        const auto older = std::find_if(m_queue.begin(), m_queue.end(),
                                        [&](const Outgoing& o) { return o.replaces == replaces; });
        if (older != m_queue.end()) {
            m_queuedBytes -= older->frame.size();
            m_queue.erase(older);
        }
    }
    // The backlog is what waits besides the frame on its way through the socket: that one may
    // be larger than the bound (a snapshot of up to 32 MiB), and a pong or a newer message
    // queued while a reading peer takes it in does not make the peer one that does not read.
    // A peer that reads nothing at all is ended by the stall limit.
    const qint64 bound = m_state == State::Connected ? m_maxUnsent : m_maxUnsentUnadmitted;
    if (unsentBytes() - largeFrameLeft() > bound) {
        close(m_state == State::Connected ? Ending::Lost : Ending::Failed,
              QStringLiteral("the peer does not read what is sent"), false);
        return false;
    }
    m_queuedBytes += frame.size();
    m_queue.push_back(Outgoing{std::move(frame), replaces});
    pump();
    return true;
}

// Hands queued frames to the socket while little waits there, and keeps the stall timer
// running exactly while something is unsent.
void PeerSession::pump() {
    if (m_state == State::Closed)
        return;
    while (!m_queue.empty() && socketUnsent() < m_writeThreshold) {
        Outgoing next = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= next.frame.size();
        m_handedBytes += next.frame.size();
        if (next.frame.size() > largeFrameLeft()) {
            m_largeFrameBytes = next.frame.size();
            m_largeFrameEnd = m_handedBytes;
        }
        m_socket->write(next.frame);
    }
    if (unsentBytes() == 0) {
        m_stall.stop();
    } else if (!m_stall.isActive()) {
        m_stall.start();
    }
}

void PeerSession::onBytesWritten() {
    if (m_state == State::Closed)
        return;
    m_stall.stop();  // progress: the stall limit starts over
    pump();
}

void PeerSession::close(Ending ending, const QString& reason, bool flush) {
    if (m_state == State::Closed)
        return;
    m_state = State::Closed;
    m_deadline.stop();
    m_silence.stop();
    m_ping.stop();
    m_stall.stop();
    if (flush && m_socket->state() == QAbstractSocket::ConnectedState) {
        // The queue is bounded, so its last frames may all go to the socket now.
        for (const Outgoing& o : m_queue)
            m_socket->write(o.frame);
        m_queue.clear();
        m_queuedBytes = 0;
        m_socket->disconnectFromHost();
    } else {
        m_queue.clear();
        m_queuedBytes = 0;
        m_socket->abort();
    }
    if (m_socket->state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
    } else {
        connect(m_socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
        QTimer::singleShot(kCloseGrace, this, [this] {
            m_socket->abort();
            deleteLater();
        });
    }
    Q_EMIT closed(ending, reason);
}

void PeerSession::abortNow() {
    if (m_state != State::Closed)
        return;
    m_socket->abort();
    deleteLater();
}

}  // namespace velmora
