#pragma once
// Carries wire messages between the companion and the display devices on the local network.
// Two roles share this class:
//  - Host (the companion): listens for TLS sessions, advertises itself over DNS-SD, answers
//    each invitation through shouldAccept, and keeps one session per accepted device.
//  - Device (displays, the velmora-device simulator, tests): browses for hosts or connects to a
//    given address, invites each host with its DeviceIntro, and invites again a short while
//    after a session ends.
// The link moves whole messages and knows nothing of their meaning: it encodes with WireCoding
// and reports every message that decodes; undecodable data is dropped without a word.
// docs/peer-protocol.md describes what travels on the network.
//
// Ownership: the owner holds the link (not copyable); sessions, listener and DNS-SD objects are
// the link's own and end with it.
// Thread: main (event loop) only; every callback is called on it. A callback may call back
// into the link (send, disconnect) but must not destroy it.
// Failure: send() returns false when no session took the message; failures to send, advertise,
// browse or listen are logged as "Velmora: <what> failed: <reason>" lines on standard error.
// Advertising and browsing never give up: discovery() says how they stand, and they resume by
// themselves when the mDNS daemon comes (back).

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/link/discovery_status.h"
#include "kit/link/invitation_answer.h"
#include "kit/link/peer.h"
#include "kit/wire/wire_message.h"

namespace velmora {

struct PeerLinkOptions {
    // Host role: where the session listener listens (every interface for users, 127.0.0.1 in
    // tests) and on which port; when that port is taken, any free one (DNS-SD tells the real
    // one). Port 0 takes any free port at once.
    QHostAddress listenAddress = QHostAddress::Any;
    quint16 port = 7879;
    // Host role: publish the service over DNS-SD. False: the link never contacts Avahi (tests,
    // and users who connect their devices by address); devices must then be given the address.
    bool advertise = true;
    // Device role, browsing: while browsing fails or has found no host, also invite the host at
    // 127.0.0.1 on this port (a companion on this computer); 0: never. A host reached both ways
    // (the same certificate) keeps one session. Tries that find no host there are not reported
    // (onSessionEnded), but for the first after a host there answered.
    quint16 localHostPort = 0;
    // How soon a system bus that cannot be reached, or a daemon that dropped the link's client,
    // is tried again (a daemon that is merely not running yet is waited for, not polled).
    std::chrono::milliseconds discoveryRetryDelay{5000};
    // Where the persistent TLS identity lives. Empty: $XDG_CONFIG_HOME/velmora for the host;
    // a device role without a folder uses a fresh identity held in memory.
    QString identityDirectory;

    std::chrono::milliseconds inviteDeadline{30000};  // host: TCP connection → invitation
    std::chrono::milliseconds silenceLimit{30000};    // connected peer sends nothing, no pong
    std::chrono::milliseconds inviteTimeout{15000};   // device: invitation → answer
    std::chrono::milliseconds reinviteDelay{2000};    // device: session ended → invite again

    // Before a session is admitted (host: until the invitation is answered; device: until the
    // host accepted) no frame may be larger than this. An invitation is a short DeviceIntro
    // JSON; 16 KiB holds any sensible one many times over (even with every character escaped)
    // and is one TLS record. After admission frames may reach kMaxFramePayloadBytes (32 MiB).
    std::uint32_t maxInvitationBytes = 16 * 1024;
    // Host role: connections not yet admitted, in total and per remote address. A newcomer
    // over either count makes the oldest unadmitted connection (of that address, or of all)
    // give way, so a flood can delay a real device but never lock it out for the 30 s
    // invitation deadline.
    int maxUnadmitted = 64;
    int maxUnadmittedPerAddress = 8;
    // Host role: received bytes all unadmitted connections may hold together (partial frames);
    // past it the connection holding the most is closed.
    qint64 maxUnadmittedBytes = 256 * 1024;
    // Host role: peer connections held at once, admitted or not. At the limit the oldest
    // unadmitted connection gives way; when every one is admitted the newcomer is refused.
    // 0: the open-file limit less 128 descriptors kept for the rest of the process (files,
    // agent runs, the MCP endpoint), and at least 16.
    int maxConnections = 0;
    // Host role: when accepting a connection fails (no descriptor left, or the client reset
    // before it was taken), the listener pauses this long and then accepts again.
    std::chrono::milliseconds acceptRetryDelay{500};

    // Sending, per session: frames go to the TLS socket only while less than this waits there
    // unsent; the rest wait in the session's queue, where a newer snapshot (or picture) replaces
    // an older one not yet handed over: each carries the whole state, so the older is worthless.
    qint64 socketWriteThreshold = 256 * 1024;
    // A connected session with more than this unsent (queue and socket) when another frame is
    // queued is ended: the peer does not read. A single frame may be larger (up to 32 MiB): what
    // is left of the one frame on its way through the socket does not count, so a pong queued
    // behind it does not end a peer that reads it. Before admission the bound is maxInvitationBytes
    // plus 16 KiB for the tail of the TLS handshake.
    qint64 maxUnsentBytes = 8 * 1024 * 1024;
    // A session with bytes unsent and none of them written for this long is ended, even if the
    // peer still sends (and so never falls silent).
    std::chrono::milliseconds sendStallLimit{30000};

    // Decode data frames on a worker thread rather than on the link's, so that a 32 MiB message
    // does not stall the thread's event loop (a display's window) while it is decoded. Messages
    // of a session still arrive in order, on the link's thread, a few milliseconds' worth per
    // turn of its event loop; those decoded after their session ended are dropped. What arrives
    // while a batch is decoded and delivered is the next batch, in which a snapshot or picture
    // that a later one of the same case replaces is passed over undecoded: a flood of states
    // costs one decode per batch, and the newest is delivered as soon as the batch before it.
    // While more than maxDecodeBacklogBytes wait to be decoded the session is not read (as
    // holdReceiving does), so a fast sender is slowed, not queued for.
    bool decodeInBackground = false;
    qint64 maxDecodeBacklogBytes = 32 * 1024 * 1024;

    // Device role: the values this device draws for hosts' code commitments (each one a code a
    // host can make it show): this many at once, then one more each codeNonceRefill, whichever
    // host asks (docs/peer-protocol.md §4.1).
    int codeNonceBurst = 4;
    std::chrono::milliseconds codeNonceRefill{60000};
};

// Device role: what a host's decline said.
struct HostDecline {
    DeclineReason reason = DeclineReason::Unspecified;
    // The request's code once the code exchange with this host is complete and the host's value
    // matched its commitment; empty before, and for hosts that do not do the exchange.
    std::string verificationCode;
    // Where the host was reached (an address, without the port); its name is the peer's.
    QString address;
};

class PeerLink final {
  public:
    enum class Role { Host, Device };
    // How a device-role session ended (onSessionEnded).
    enum class Ending {
        Declined,  // the host declined the invitation
        TimedOut,  // no answer within the invitation time-out
        Failed,    // could not connect, TLS refused, or the host broke the protocol
        Lost,      // a connected session ended (closed, silent, or disconnected here)
    };

    static constexpr int kMaxDisplayNameCharacters = 60;
    static constexpr int kMaxDisplayNameBytes = 63;  // a DNS label

    // Not running until start(). The display name is cut to displayNameFor(displayName).
    PeerLink(Role role, const QString& displayName, PeerLinkOptions options = {});
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // The full list of connected peers, after every change.
    std::function<void(const QList<Peer>& peers)> onPeersChanged;
    // A peer reached the connected state (after onPeersChanged listed it).
    std::function<void(const Peer& peer)> onPeerConnected;
    // Each decoded message and its sender.
    std::function<void(const WireMessage& message, const Peer& peer)> onMessage;
    // Host role: decides an invitation. `context` is absent when the invitation carried none;
    // `certificateSha256` is the SHA-256 (32 bytes) of the certificate the device presented.
    // A decline carries the answer's reason (and a waiting request's nonce) to the device; a
    // plain false declines without a reason. Unset: every invitation is accepted.
    std::function<InvitationAnswer(const Peer& peer, const std::optional<std::string>& context,
                                   const QByteArray& certificateSha256)>
        shouldAccept;
    // Device role: the host declined, and why, with the request's code when the exchange is
    // complete. Called just before onSessionEnded(Declined).
    std::function<void(const Peer& host, const HostDecline& decline)> onDeclined;
    // Device role: a session ended, and why; the link invites that host again after
    // reinviteDelay.
    std::function<void(const Peer& peer, Ending ending, const QString& reason)> onSessionEnded;
    // After every change of discovery().
    std::function<void(const DiscoveryStatus& status)> onDiscoveryChanged;

    Role role() const { return m_role; }
    const QString& displayName() const { return m_displayName; }
    bool isRunning() const { return m_running; }
    // All peers connected in any session, in session order.
    const QList<Peer>& connectedPeers() const { return m_connectedPeers; }
    // Host role: the port listened on; 0 before start() or when listening failed.
    quint16 port() const;
    // Host role: the address listened on (Any for every interface); null when not listening.
    QHostAddress listenAddress() const;
    // Host: advertising (Off when told not to advertise or not listening). Device: browsing
    // (Off with a fixed host). Off before start().
    const DiscoveryStatus& discovery() const;
    // SHA-256 of this side's certificate; empty before start().
    QByteArray certificateFingerprint() const;
    // Host role: the remote address of a peer whose session is open (answering its invitation
    // or connected), IPv4-mapped addresses as plain IPv4; null for any other peer.
    QHostAddress peerAddress(const Peer& peer) const;

    // Device role, before start(): the introduction sent as the context of every invitation,
    // with this device's part of the code exchange (docs/peer-protocol.md §4.1).
    void setIntro(const DeviceIntro& intro);
    // Device role, before start(): invite the host at this address instead of browsing.
    void setFixedHost(const QString& address, quint16 port);

    // Host: listen and advertise. Device: browse (or connect to the fixed host) and invite.
    // A second call while running does nothing.
    void start();

    // Delivers the message to the given connected peers, or to every connected peer without a
    // list. True when at least one session took it; a peer not connected gets nothing.
    bool send(const WireMessage& message, const std::optional<QList<Peer>>& recipients = {});

    // Closes the session that holds the peer, then reports the remaining peers.
    void disconnect(const Peer& peer);

    // Back-pressure. While a peer is held, the messages its session has already received are
    // still delivered, but nothing more is read from its socket: what it sends meanwhile waits
    // in the kernel, and once that is full TCP stops the peer. Releasing it reads on (from the
    // event loop, not from inside the call). Unknown or departed peers are ignored.
    void holdReceiving(const Peer& peer);
    void releaseReceiving(const Peer& peer);

    // The first 60 characters (grapheme clusters) of `requested`, shortened further at a
    // character boundary until its UTF-8 form fits 63 bytes; "Velmora" when that leaves nothing.
    static QString displayNameFor(const QString& requested);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    Role m_role;
    QString m_displayName;
    bool m_running = false;
    QList<Peer> m_connectedPeers;
};

}  // namespace velmora
