#pragma once
// One TLS connection of the peer link, from either end: the mutual TLS 1.3 handshake, the
// framing, the invitation exchange and liveness. PeerLink owns the sessions and decides; a
// session only reports. Internal to kit/link.
//
// Host end:   handshake → awaiting an invite (deadline) → inviteReceived → accept()/decline().
// Device end: connect + handshake → invite sent → accepted / declined (invitation time-out).
// Once connected both ends ping when idle and drop a peer that stays silent too long.
// Until the session is connected it reads frames of at most options.maxInvitationBytes and lets
// its socket buffer little more, so a connection nobody admitted holds next to no memory. Once
// connected its socket buffers at most kConnectedReadBuffer (64 KiB): what one wake-up delivers.
// Outgoing frames wait in a queue of the session and reach the socket only while little waits
// there; see PeerLinkOptions for the bounds on what may wait.
//
// Thread: the thread that created it (the main thread).
// Failure: every fault ends in closed(reason), emitted once; the session then deletes itself
// once its socket has let go.

#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "kit/link/frame_codec.h"
#include "kit/link/peer.h"
#include "kit/link/peer_link.h"

namespace velmora {

class PeerSession final : public QObject {
    Q_OBJECT
  public:
    enum class End { Host, Device };
    enum class State { Handshaking, AwaitingInvite, Inviting, Connected, Closed };
    // Why a session ended; the link tells its owner in device role.
    enum class Ending { Closed, Declined, TimedOut, Failed, Lost };

    // Host end: takes an accepted TCP socket descriptor and starts the server handshake. The
    // time limits and sizes come from `options`.
    static PeerSession* acceptIncoming(qintptr descriptor, const QSslConfiguration& tls,
                                       const PeerLinkOptions& options, QObject* parent);
    // What a device invites with, made once the handshake has shown the host's certificate
    // (its SHA-256): the code exchange's value belongs to one host.
    using InviteContext = std::function<std::optional<std::string>(const QByteArray& hostSha256)>;
    // Device end: connects, handshakes and sends the invitation `context` makes. `label` names
    // the host until it answers with its own display name.
    static PeerSession* connectOutgoing(const QString& label, const QString& host, quint16 port,
                                        const QSslConfiguration& tls,
                                        const PeerLinkOptions& options, InviteContext context,
                                        QObject* parent);

    State state() const { return m_state; }
    const Peer& peer() const { return m_peer; }
    // The other end's address (IPv4-mapped addresses as plain IPv4); null if unknown.
    const QHostAddress& peerAddress() const { return m_peerAddress; }
    // Received bytes held that do not yet form a whole frame, in the reader and the socket.
    qint64 heldBytes() const;
    // Whether the session still has its socket's descriptor (a closing session keeps it until
    // its last frames are out).
    bool holdsDescriptor() const { return m_socket->socketDescriptor() != -1; }
    // SHA-256 of the certificate the other end presented; empty before the handshake.
    const QByteArray& peerFingerprint() const { return m_peerFingerprint; }
    // Device end, once declined: what the host's decline said.
    const DeclineNotice& declineNotice() const { return m_declineNotice; }

    // Host end, in AwaitingInvite: answer the invitation.
    void accept(const QString& hostDisplayName);
    // `payload`: the decline frame's (invitation_answer.h); empty gives no reason.
    void decline(const QByteArray& payload = {});

    // Connected: queue one data frame, made by encodeFrame(FrameKind::Data, payload) (one frame
    // serves every session it goes to). A nonzero `replaces` names what the payload supersedes:
    // an unsent queued frame with the same key is dropped. False with the reason when the
    // session is not connected or the peer has stopped reading (the session then closes).
    bool sendDataFrame(const QByteArray& frame, int replaces, QString* error);
    // Bytes waiting to be sent: in the queue and in the socket.
    qint64 unsentBytes() const;

    // Held: frames already taken from the socket are still delivered, but nothing more is read
    // until released, so what the peer sends meanwhile waits in the kernel and TCP slows the
    // peer down. Releasing delivers what waits, on the next turn of the event loop.
    void setReadingHeld(bool held);

    // Ends the session: gracefully (pending frames are flushed) or at once.
    void close(Ending ending, const QString& reason, bool flush);
    // A closed session still flushing its last frames lets go of its socket now.
    void abortNow();

  Q_SIGNALS:
    void inviteReceived(const std::optional<std::string>& context);
    void accepted();
    void dataReceived(const QByteArray& payload);
    // Bytes arrived before the session was connected (the link weighs what they hold).
    void unadmittedBytesReceived();
    void closed(PeerSession::Ending ending, const QString& reason);

  private:
    PeerSession(End end, QSslSocket* socket, const PeerLinkOptions& options, QObject* parent);
    void becomeConnected();
    void onEncrypted();
    void onReadyRead();
    void handleFrame(Frame frame);
    void writeFrame(FrameKind kind, QByteArrayView payload, int replaces = 0);
    bool enqueue(QByteArray frame, int replaces);
    void pump();
    void onBytesWritten();
    qint64 socketUnsent() const;

    struct Outgoing {
        QByteArray frame;
        int replaces = 0;
    };

    End m_end;
    State m_state = State::Handshaking;
    QSslSocket* m_socket;  // child
    std::chrono::milliseconds m_silenceLimit;
    FrameReader m_reader;
    QTimer m_deadline;  // invite deadline (host) or invitation time-out (device)
    QTimer m_silence;
    QTimer m_ping;
    QTimer m_stall;  // bytes unsent and none written
    std::deque<Outgoing> m_queue;
    qint64 m_queuedBytes = 0;
    // Bytes handed to the socket in all, and the largest recent frame among them (its size and
    // where it ends in that count): the one frame on its way that may exceed the unsent bound.
    qint64 m_handedBytes = 0;
    qint64 m_largeFrameBytes = 0;
    qint64 m_largeFrameEnd = 0;
    qint64 largeFrameLeft() const;
    qint64 m_writeThreshold;
    qint64 m_maxUnsent;
    qint64 m_maxUnsentUnadmitted;
    Peer m_peer;
    QByteArray m_peerFingerprint;
    QHostAddress m_peerAddress;
    InviteContext m_context;        // device end: makes what the invitation carries
    DeclineNotice m_declineNotice;  // device end: the host's decline
    bool m_readingHeld = false;
};

}  // namespace velmora
