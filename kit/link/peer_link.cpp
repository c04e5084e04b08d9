#include "kit/link/peer_link.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cassert>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "kit/link/device_code_exchange.h"
#include "kit/link/dns_sd.h"
#include "kit/link/frame_codec.h"
#include "kit/link/peer_session.h"
#include "kit/link/tls_identity.h"
#include "kit/wire/wire_coding.h"

namespace velmora {

namespace {

// The platform's log line: plain text on standard error, no category prefix.
void logLine(const char* what, const QString& reason) {
    qWarning("Velmora: %s failed: %s", what, qUtf8Printable(reason));
}

// Hands each accepted TCP descriptor to the link before Qt wraps it in a plain QTcpSocket.
class Listener final : public QTcpServer {
  public:
    std::function<void(qintptr)> onIncoming;

  protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

// How long delivering decoded messages may hold the thread before the event loop gets a turn.
constexpr qint64 kDeliverySliceMs = 8;

struct Target {
    QString label;  // the service name, or ADDR:PORT for a fixed host and the local host
    QString address;
    quint16 port = 0;
    QPointer<PeerSession> session;
    bool retryPending = false;
    bool local = false;     // the host on this computer, tried while browsing finds none
    bool answered = false;  // local: its last session was declined or connected
    // The host answered with a certificate already connected through another target: not
    // invited again until that session ends.
    bool duplicate = false;
};

}  // namespace

struct PeerLink::Impl {
    PeerLink* link;
    PeerLinkOptions options;
    // Context of every connection and parent of every Qt object of the link, so that nothing
    // the link set up can call into it once it is gone.
    QObject context;
    Listener* listener = nullptr;
    DnsSdAdvertiser* advertiser = nullptr;
    DnsSdBrowser* browser = nullptr;
    QSslConfiguration tls;
    QByteArray ownFingerprint;
    std::optional<std::string> intro;
    std::optional<Target> fixedHost;
    DiscoveryStatus discovery;
    std::optional<DeviceCodeExchange> codeExchange;  // device: made at start()

    QTimer acceptRetry;                            // host: resumes accepting after a failure
    bool acceptFailureLogged = false;              // one log line per run of failures
    qsizetype maxConnections = 0;                  // host: the limit in force
    QList<QPointer<PeerSession>> hostConnections;  // host: every session holding a socket
    QList<QPointer<PeerSession>> pending;          // host: not yet accepted
    QList<QPointer<PeerSession>> hostSessions;     // host: one per accepted invitation
    QList<Target> targets;                         // device: hosts to invite, one session each

    // Expires when the link is destroyed; a callback that destroyed the link is noticed.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // decodeInBackground: each session's frames waiting to be decoded, taken all at once by
    // the worker and delivered in order before the next batch is taken.
    struct Decoding {
        QPointer<PeerSession> session;
        std::uint64_t serial = 0;  // tells a result for this session from one for a predecessor
        std::deque<QByteArray> waiting;
        qint64 backlogBytes = 0;  // waiting and being decoded
        bool running = false;
        bool held = false;              // reading held for the backlog
        std::deque<WireMessage> ready;  // decoded, not yet delivered
    };
    std::map<PeerSession*, Decoding> decoding;
    std::uint64_t decodingSerial = 0;
    QSet<PeerSession*> heldByOwner;  // holdReceiving

    bool loadIdentity();
    void startHost();
    void startDevice();
    void onIncoming(qintptr descriptor);
    bool makeRoomForConnection();
    void makeRoomForUnadmitted(const QHostAddress& address);
    void enforceUnadmittedBytes();
    void onInvite(PeerSession* session, const std::optional<std::string>& context);
    void onData(PeerSession* session, const QByteArray& payload);
    void decodeNext(PeerSession* session);
    void decoded(PeerSession* session, std::uint64_t serial, qint64 bytes,
                 std::vector<WireMessage> messages);
    void deliver(PeerSession* session, std::uint64_t serial);
    void setHeld(PeerSession* session);
    void onHostSessionClosed(PeerSession* session);
    void upsertTarget(const QString& label, const QString& address, quint16 port);
    void invite(const QString& label);
    void onDeviceSessionClosed(PeerSession* session, PeerSession::Ending ending,
                               const QString& reason);
    void scheduleRetry(const QString& label);
    void setDiscovery(const DiscoveryStatus& status, const char* what);
    bool wantsLocalHost() const;
    void updateLocalHost();
    Target* target(const QString& label);
    QList<PeerSession*> connectedSessions() const;
    void refresh();
};

PeerLink::PeerLink(Role role, const QString& displayName, PeerLinkOptions options)
    : m_impl(std::make_unique<Impl>()), m_role(role), m_displayName(displayNameFor(displayName)) {
    m_impl->link = this;
    m_impl->options = std::move(options);
}

PeerLink::~PeerLink() = default;

quint16 PeerLink::port() const {
    return m_impl->listener && m_impl->listener->isListening() ? m_impl->listener->serverPort() : 0;
}

QHostAddress PeerLink::listenAddress() const {
    return m_impl->listener && m_impl->listener->isListening() ? m_impl->listener->serverAddress()
                                                               : QHostAddress();
}

const DiscoveryStatus& PeerLink::discovery() const {
    return m_impl->discovery;
}

QByteArray PeerLink::certificateFingerprint() const {
    return m_impl->ownFingerprint;
}

QHostAddress PeerLink::peerAddress(const Peer& peer) const {
    for (const auto* list : {&m_impl->pending, &m_impl->hostSessions}) {
        for (const PeerSession* s : *list) {
            if (s && s->peer() == peer)
                return s->peerAddress();
        }
    }
    return {};
}

void PeerLink::setIntro(const DeviceIntro& intro) {
    m_impl->intro = intro.encode();
}

void PeerLink::setFixedHost(const QString& address, quint16 port) {
    m_impl->fixedHost = Target{address + QLatin1Char(':') + QString::number(port),
                               address,
                               port,
                               {},
                               false,
                               false,
                               false,
                               false};
}

QString PeerLink::displayNameFor(const QString& requested) {
    // Cut at grapheme-cluster boundaries: what a person counts as characters, and never
    // half of an accented letter or an emoji sequence.
    QList<qsizetype> ends;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, requested);
    while (ends.size() < kMaxDisplayNameCharacters) {
        const qsizetype end = finder.toNextBoundary();
        if (end <= 0)
            break;
        ends.append(end);
    }
    QString name;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        const QString candidate = requested.left(*it);
        if (candidate.toUtf8().size() <= kMaxDisplayNameBytes) {
            name = candidate;
            break;
        }
    }
    if (name.isEmpty() && !ends.isEmpty()) {
        // A single cluster longer than 63 bytes (a letter under a pile of combining marks):
        // keep whole code points of it.
        const auto ucs4 = requested.left(ends.front()).toUcs4();
        for (char32_t c : ucs4) {
            const QString next = name + QString::fromUcs4(&c, 1);
            if (next.toUtf8().size() > kMaxDisplayNameBytes)
                break;
            name = next;
        }
    }
    return name.isEmpty() ? QStringLiteral("Velmora") : name;
}

bool PeerLink::Impl::loadIdentity() {
    QString dir = options.identityDirectory;
    if (dir.isEmpty() && link->m_role == Role::Host)
        dir = TlsIdentity::hostDirectory();
    std::optional<TlsIdentity> identity;
    if (!dir.isEmpty()) {
        auto loaded = TlsIdentity::loadOrCreate(dir, link->m_displayName);
        if (loaded) {
            identity = *loaded;
        } else {
            // Serving with a fresh identity beats not serving; devices pinned to the old one
            // will have to be allowed again.
            logLine("keeping the TLS identity", QString::fromStdString(loaded.error().message));
        }
    }
    if (!identity) {
        auto fresh = TlsIdentity::generate(link->m_displayName);
        if (!fresh) {
            logLine("creating a TLS identity", QString::fromStdString(fresh.error().message));
            return false;
        }
        identity = *fresh;
    }
    ownFingerprint = velmora::certificateFingerprint(identity->certificate);
    tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_3OrLater);
    tls.setLocalCertificate(identity->certificate);
    tls.setPrivateKey(identity->privateKey);
    // Both ends must present a certificate; none is checked against an authority (the session
    // accepts self-signed ones), so no system roots are loaded either.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setCaCertificates({});
    return true;
}

void PeerLink::start() {
    if (m_running)
        return;
    m_running = true;
    if (!m_impl->loadIdentity())
        return;
    if (m_role == Role::Host) {
        m_impl->startHost();
    } else {
        m_impl->startDevice();
    }
}

void PeerLink::Impl::startHost() {
    listener = new Listener;
    listener->setParent(&context);
    listener->onIncoming = [this](qintptr descriptor) { onIncoming(descriptor); };
    maxConnections = options.maxConnections;
    if (maxConnections <= 0) {
        constexpr rlim_t kReserve = 128;
        rlimit files{};
        rlim_t soft = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
            soft = files.rlim_cur;
        maxConnections =
            soft > kReserve + 16 ? qsizetype(std::min<rlim_t>(soft - kReserve, 1 << 20)) : 16;
    }
    // QTcpServer stops accepting after any failed accept but "try again": out of descriptors,
    // or a client that reset before its connection was taken. Accepting again at once would
    // spin on the same failure; never again would leave every device out. So: pause, retry.
    acceptRetry.setSingleShot(true);
    acceptRetry.setInterval(options.acceptRetryDelay);
    QObject::connect(&acceptRetry, &QTimer::timeout, &context, [this] {
        if (listener->isListening())
            listener->resumeAccepting();
    });
    QObject::connect(listener, &QTcpServer::acceptError, &context,
                     [this](QAbstractSocket::SocketError) {
                         if (!acceptFailureLogged)
                             logLine("accepting", listener->errorString());
                         acceptFailureLogged = true;
                         acceptRetry.start();
                     });
    bool listening = listener->listen(options.listenAddress, options.port);
    if (!listening && options.port != 0)
        listening = listener->listen(options.listenAddress, 0);
    if (!listening) {
        logLine("listening", listener->errorString());
        return;
    }
    if (!options.advertise)
        return;
    advertiser = new DnsSdAdvertiser(options.discoveryRetryDelay, &context);
    QObject::connect(
        advertiser, &DnsSdAdvertiser::statusChanged, &context,
        [this](const DiscoveryStatus& status) { setDiscovery(status, "advertising"); });
    advertiser->start(link->m_displayName, listener->serverPort());
}

// Logs a failure once (again only for another reason) and the recovery after one, then tells
// the owner.
void PeerLink::Impl::setDiscovery(const DiscoveryStatus& status, const char* what) {
    const DiscoveryStatus before = std::exchange(discovery, status);
    if (status.state == DiscoveryStatus::State::Failed &&
        (before.state != DiscoveryStatus::State::Failed || before.reason != status.reason))
        logLine(what, status.reason);
    if (status.state == DiscoveryStatus::State::Working &&
        before.state == DiscoveryStatus::State::Failed)
        qWarning("Velmora: %s resumed", what);
    if (link->onDiscoveryChanged)
        link->onDiscoveryChanged(status);
}

void PeerLink::Impl::startDevice() {
    codeExchange.emplace(
        DeviceCodeExchange::Limits{options.codeNonceBurst, options.codeNonceRefill, 16});
    if (fixedHost) {
        targets.append(*fixedHost);
        invite(fixedHost->label);
        return;
    }
    browser = new DnsSdBrowser(options.discoveryRetryDelay, &context);
    QObject::connect(browser, &DnsSdBrowser::hostFound, &context, [this](const HostService& h) {
        upsertTarget(h.name, h.address, h.port);
        updateLocalHost();
    });
    QObject::connect(browser, &DnsSdBrowser::hostLost, &context, [this](const QString& name) {
        // A connected session outlives the announcement; only stop inviting.
        targets.removeIf(
            [&](const Target& t) { return t.label == name && !t.local && !t.session; });
        updateLocalHost();
    });
    QObject::connect(browser, &DnsSdBrowser::statusChanged, &context,
                     [this](const DiscoveryStatus& status) {
                         setDiscovery(status, "browsing");
                         updateLocalHost();
                     });
    browser->start();
    updateLocalHost();
}

// The host on this computer is tried while browsing fails or finds nothing else.
bool PeerLink::Impl::wantsLocalHost() const {
    if (options.localHostPort == 0 || !browser)
        return false;
    if (browser->status().state != DiscoveryStatus::State::Working)
        return true;
    return std::none_of(targets.begin(), targets.end(), [](const Target& t) { return !t.local; });
}

void PeerLink::Impl::updateLocalHost() {
    const auto isLocal = [](const Target& t) { return t.local; };
    const bool present = std::any_of(targets.begin(), targets.end(), isLocal);
    if (wantsLocalHost()) {
        if (present)
            return;
        const QString address = QStringLiteral("127.0.0.1");
        Target local{address + QLatin1Char(':') + QString::number(options.localHostPort),
                     address,
                     options.localHostPort,
                     {},
                     false,
                     true,
                     false,
                     false};
        targets.append(local);
        invite(local.label);
        return;
    }
    // A session already made to it stays; only the inviting stops.
    if (present)
        targets.removeIf([](const Target& t) { return t.local && !t.session; });
}

// ---- host role ----

void PeerLink::Impl::onIncoming(qintptr descriptor) {
    acceptFailureLogged = false;
    if (!makeRoomForConnection()) {
        ::close(int(descriptor));
        return;
    }
    PeerSession* session = PeerSession::acceptIncoming(descriptor, tls, options, &context);
    if (session->state() == PeerSession::State::Closed)
        return;
    makeRoomForUnadmitted(session->peerAddress());
    hostConnections.append(session);
    pending.append(session);
    QObject::connect(
        session, &PeerSession::inviteReceived, &context,
        [this, session](const std::optional<std::string>& ctx) { onInvite(session, ctx); });
    QObject::connect(session, &PeerSession::dataReceived, &context,
                     [this, session](const QByteArray& payload) { onData(session, payload); });
    QObject::connect(session, &PeerSession::closed, &context,
                     [this, session] { onHostSessionClosed(session); });
    QObject::connect(session, &PeerSession::unadmittedBytesReceived, &context,
                     [this] { enforceUnadmittedBytes(); });
}

// Keeps the sessions' descriptors within maxConnections, counting the newcomer: the oldest
// unadmitted connection gives way, else one that is only finishing. False when every
// connection is an admitted device: the newcomer is then refused.
bool PeerLink::Impl::makeRoomForConnection() {
    hostConnections.removeIf(
        [](const QPointer<PeerSession>& s) { return !s || !s->holdsDescriptor(); });
    if (hostConnections.size() < maxConnections)
        return true;
    const QString reason = QStringLiteral("too many connections");
    while (hostConnections.size() >= maxConnections && !pending.isEmpty()) {
        QPointer<PeerSession> oldest = pending.takeFirst();
        if (oldest)
            oldest->close(PeerSession::Ending::Failed, reason, false);
        hostConnections.removeAll(oldest);
        hostConnections.removeIf([](const QPointer<PeerSession>& s) { return !s; });
    }
    for (qsizetype i = 0; hostConnections.size() >= maxConnections && i < hostConnections.size();) {
        PeerSession* s = hostConnections[i];
        if (s->state() == PeerSession::State::Closed) {
            s->abortNow();
            hostConnections.removeAt(i);
        } else {
            ++i;
        }
    }
    return hostConnections.size() < maxConnections;
}

// The oldest unadmitted connection gives way to a newcomer over the per-address or the total
// count. Refusing the newcomer instead would let whoever holds the slots keep a real device
// out until the invitation deadline; this way a flood only makes devices race.
void PeerLink::Impl::makeRoomForUnadmitted(const QHostAddress& address) {
    const auto giveWay = [](PeerSession* s) {
        s->close(PeerSession::Ending::Failed,
                 QStringLiteral("too many connections waiting for admission"), false);
    };
    QList<PeerSession*> sameAddress;
    for (PeerSession* s : std::as_const(pending))
        if (s && s->peerAddress() == address)
            sameAddress.append(s);
    const qsizetype perAddress = std::max(1, options.maxUnadmittedPerAddress);
    for (qsizetype i = 0; sameAddress.size() - i >= perAddress; ++i)
        giveWay(sameAddress[i]);  // closing removes it from `pending`
    const qsizetype total = std::max(1, options.maxUnadmitted);
    while (pending.size() >= total) {
        QPointer<PeerSession> oldest = pending.takeFirst();
        if (oldest)
            giveWay(oldest);
    }
}

void PeerLink::Impl::enforceUnadmittedBytes() {
    for (;;) {
        qint64 held = 0;
        PeerSession* largest = nullptr;
        for (PeerSession* s : std::as_const(pending)) {
            if (!s || s->state() == PeerSession::State::Closed)
                continue;
            held += s->heldBytes();
            if (!largest || s->heldBytes() > largest->heldBytes())
                largest = s;
        }
        if (held <= options.maxUnadmittedBytes || !largest)
            return;
        largest->close(PeerSession::Ending::Failed,
                       QStringLiteral("unadmitted connections hold too many bytes"), false);
    }
}

void PeerLink::Impl::onInvite(PeerSession* session, const std::optional<std::string>& ctx) {
    QPointer<PeerSession> guard(session);
    const Peer peer = session->peer();
    if (link->shouldAccept) {
        std::weak_ptr<int> token = alive;
        const InvitationAnswer answer = link->shouldAccept(peer, ctx, session->peerFingerprint());
        if (token.expired() || !guard || guard->state() != PeerSession::State::Inviting)
            return;
        if (!answer.accept) {
            pending.removeAll(guard);
            guard->decline(
                encodeDeclinePayload(answer.reason, answer.commitment, answer.hostNonce));
            return;
        }
    }
    if (!link->m_running) {
        pending.removeAll(guard);
        guard->decline();
        return;
    }
    pending.removeAll(guard);
    hostSessions.append(guard);
    guard->accept(link->m_displayName);
    if (!guard || guard->state() != PeerSession::State::Connected)
        return;  // closed on the spot (it did not read); already out of hostSessions
    std::weak_ptr<int> token = alive;
    refresh();
    if (token.expired() || !link->onPeerConnected)
        return;
    link->onPeerConnected(peer);
}

void PeerLink::Impl::onHostSessionClosed(PeerSession* session) {
    decoding.erase(session);
    heldByOwner.remove(session);
    pending.removeAll(session);
    if (hostSessions.removeAll(session) > 0)
        refresh();
}

// ---- device role ----

Target* PeerLink::Impl::target(const QString& label) {
    for (Target& t : targets)
        if (t.label == label)
            return &t;
    return nullptr;
}

void PeerLink::Impl::upsertTarget(const QString& label, const QString& address, quint16 port) {
    Target* t = target(label);
    if (!t) {
        targets.append(Target{label, address, port, {}, false, false, false, false});
        t = &targets.back();
    } else {
        t->address = address;
        t->port = port;
    }
    if (!t->session && !t->retryPending)
        invite(label);
}

void PeerLink::Impl::invite(const QString& label) {
    Target* t = target(label);
    if (!t || t->session || t->duplicate)
        return;
    // The invitation carries this device's value for the host's last commitment, which belongs
    // to the certificate the handshake shows, not to the name or address it was found under.
    const auto makeContext = [this](const QByteArray& hostSha256) -> std::optional<std::string> {
        if (!intro)
            return std::nullopt;
        return withInviteCode(*intro,
                              codeExchange ? codeExchange->nonceFor(hostSha256) : QByteArray());
    };
    PeerSession* session = PeerSession::connectOutgoing(t->label, t->address, t->port, tls, options,
                                                        makeContext, &context);
    t->session = session;
    QObject::connect(session, &PeerSession::accepted, &context, [this, session] {
        // The same host reached a second way (on this computer and through browsing): the
        // session made first stays, and this target waits until it ends.
        for (PeerSession* other : connectedSessions()) {
            if (other == session || other->peerFingerprint() != session->peerFingerprint())
                continue;
            for (Target& t : targets)
                if (t.session == session)
                    t.duplicate = true;
            session->close(PeerSession::Ending::Closed,
                           QStringLiteral("already connected to this host"), false);
            return;
        }
        std::weak_ptr<int> token = alive;
        const Peer peer = session->peer();
        refresh();
        if (token.expired() || !link->onPeerConnected)
            return;
        link->onPeerConnected(peer);
    });
    QObject::connect(session, &PeerSession::dataReceived, &context,
                     [this, session](const QByteArray& payload) { onData(session, payload); });
    QObject::connect(session, &PeerSession::closed, &context,
                     [this, session](PeerSession::Ending ending, const QString& reason) {
                         onDeviceSessionClosed(session, ending, reason);
                     });
}

void PeerLink::Impl::onDeviceSessionClosed(PeerSession* session, PeerSession::Ending ending,
                                           const QString& reason) {
    decoding.erase(session);
    heldByOwner.remove(session);
    QString label;
    QString address;
    const Peer peer = session->peer();
    const bool wasConnected = link->m_connectedPeers.contains(peer);
    // The host on this computer is tried quietly: finding nobody there is news only once after
    // a host answered there.
    bool quiet = false;
    for (Target& t : targets) {
        if (t.session == session) {
            t.session = nullptr;
            label = t.label;
            address = t.address;
            if (t.local) {
                const bool answered = wasConnected || ending == PeerSession::Ending::Declined;
                quiet = !answered && !t.answered;
                t.answered = answered;
            }
        }
    }
    if (wasConnected) {
        // Targets that reached this host a second way may invite it now.
        for (Target& t : targets) {
            if (t.duplicate) {
                t.duplicate = false;
                scheduleRetry(t.label);
            }
        }
    }
    std::weak_ptr<int> token = alive;
    if (wasConnected) {
        refresh();
        if (token.expired())
            return;
    }
    if (!label.isEmpty())
        scheduleRetry(label);
    if (ending == PeerSession::Ending::Declined) {
        const DeclineNotice notice = session->declineNotice();
        const std::string code =
            codeExchange ? codeExchange->onDecline(session->peerFingerprint(), ownFingerprint,
                                                   notice, std::chrono::steady_clock::now())
                         : std::string();
        if (link->onDeclined) {
            link->onDeclined(peer, HostDecline{notice.reason, code, address});
            if (token.expired())
                return;
        }
    }
    if (!link->onSessionEnded || quiet)
        return;
    Ending e = Ending::Lost;
    switch (ending) {
        case PeerSession::Ending::Declined:
            e = Ending::Declined;
            break;
        case PeerSession::Ending::TimedOut:
            e = Ending::TimedOut;
            break;
        case PeerSession::Ending::Failed:
            e = wasConnected ? Ending::Lost : Ending::Failed;
            break;
        case PeerSession::Ending::Closed:
        case PeerSession::Ending::Lost:
            e = Ending::Lost;
            break;
    }
    link->onSessionEnded(peer, e, reason);
}

void PeerLink::Impl::scheduleRetry(const QString& label) {
    Target* t = target(label);
    if (!t || t->retryPending)
        return;
    t->retryPending = true;
    QTimer::singleShot(options.reinviteDelay, &context, [this, label] {
        Target* t = target(label);
        if (!t)
            return;
        t->retryPending = false;
        if (t->local && !t->session && !wantsLocalHost()) {
            targets.removeIf([](const Target& x) { return x.local && !x.session; });
            return;
        }
        invite(label);
    });
}

// ---- both roles ----

void PeerLink::Impl::onData(PeerSession* session, const QByteArray& payload) {
    if (!options.decodeInBackground) {
        std::optional<WireMessage> message =
            WireCoding::decode(std::string_view(payload.constData(), size_t(payload.size())));
        if (!message || !link->onMessage)
            return;
        link->onMessage(*message, session->peer());
        return;
    }
    auto [it, added] = decoding.try_emplace(session);
    Decoding& d = it->second;
    if (added) {
        d.session = session;
        d.serial = ++decodingSerial;
    }
    d.waiting.push_back(payload);
    d.backlogBytes += payload.size();
    if (!d.held && d.backlogBytes > options.maxDecodeBacklogBytes) {
        d.held = true;
        setHeld(session);
    }
    decodeNext(session);
}

void PeerLink::Impl::decodeNext(PeerSession* session) {
    auto it = decoding.find(session);
    if (it == decoding.end())
        return;
    Decoding& d = it->second;
    // One batch at a time, and none while the last one is still being delivered: what arrives
    // meanwhile waits for the next batch, where a newer snapshot makes older ones free to skip.
    if (d.running || d.waiting.empty() || !d.ready.empty())
        return;
    d.running = true;
    std::vector<QByteArray> batch(std::make_move_iterator(d.waiting.begin()),
                                  std::make_move_iterator(d.waiting.end()));
    d.waiting.clear();
    qint64 bytes = 0;
    for (const QByteArray& payload : batch)
        bytes += payload.size();
    // The worker touches nothing of the link: it fills a promise, and the watcher (a child of
    // the link's context, on this thread) delivers the result unless the link is gone.
    using Decoded = std::vector<WireMessage>;
    auto promise = std::make_shared<QPromise<Decoded>>();
    auto* watcher = new QFutureWatcher<Decoded>(&context);
    const std::uint64_t serial = d.serial;
    QObject::connect(
        watcher, &QFutureWatcherBase::finished, &context, [this, watcher, session, serial, bytes] {
            watcher->deleteLater();
            QFuture<Decoded> f = watcher->future();
            decoded(session, serial, bytes, f.resultCount() > 0 ? f.takeResult() : Decoded());
        });
    watcher->setFuture(promise->future());
    QThreadPool::globalInstance()->start([promise, batch = std::move(batch)] {
        promise->start();
        std::vector<std::string_view> envelopes;
        envelopes.reserve(batch.size());
        for (const QByteArray& payload : batch)
            envelopes.emplace_back(payload.constData(), std::size_t(payload.size()));
        promise->addResult(WireCoding::decodeNewest(envelopes));
        promise->finish();
    });
}

void PeerLink::Impl::decoded(PeerSession* session, std::uint64_t serial, qint64 bytes,
                             std::vector<WireMessage> messages) {
    auto it = decoding.find(session);
    if (it == decoding.end() || it->second.serial != serial)
        return;  // the session ended meanwhile
    Decoding& d = it->second;
    d.running = false;
    d.backlogBytes -= bytes;
    if (!d.session || d.session->state() != PeerSession::State::Connected) {
        decoding.erase(it);
        return;
    }
    if (d.held && d.backlogBytes <= options.maxDecodeBacklogBytes / 2) {
        d.held = false;
        setHeld(session);
    }
    d.ready.insert(d.ready.end(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
    deliver(session, serial);
}

// Hands the decoded messages to the owner in order, for at most a slice of time per turn of the
// event loop: a batch of many small messages must not keep the thread (a display's window) from
// its input and its frames. Then takes the next batch.
void PeerLink::Impl::deliver(PeerSession* session, std::uint64_t serial) {
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        // The owner may end the session, or the link, from any message.
        auto it = decoding.find(session);
        if (it == decoding.end() || it->second.serial != serial)
            return;
        Decoding& d = it->second;
        if (!d.session || d.session->state() != PeerSession::State::Connected) {
            decoding.erase(it);
            return;
        }
        if (d.ready.empty())
            break;
        if (slice.elapsed() >= kDeliverySliceMs) {
            QTimer::singleShot(0, &context, [this, session, serial] { deliver(session, serial); });
            return;
        }
        WireMessage message = std::move(d.ready.front());
        d.ready.pop_front();
        if (link->onMessage) {
            std::weak_ptr<int> token = alive;
            link->onMessage(message, session->peer());
            if (token.expired())
                return;
        }
    }
    decodeNext(session);
}

void PeerLink::Impl::setHeld(PeerSession* session) {
    const auto it = decoding.find(session);
    const bool forBacklog = it != decoding.end() && it->second.held;
    session->setReadingHeld(forBacklog || heldByOwner.contains(session));
}

QList<PeerSession*> PeerLink::Impl::connectedSessions() const {
    QList<PeerSession*> out;
    if (link->m_role == Role::Host) {
        for (const auto& s : hostSessions)
            if (s && s->state() == PeerSession::State::Connected)
                out.append(s);
    } else {
        for (const Target& t : targets)
            if (t.session && t.session->state() == PeerSession::State::Connected)
                out.append(t.session);
    }
    return out;
}

void PeerLink::Impl::refresh() {
    QList<Peer> peers;
    for (PeerSession* s : connectedSessions())
        peers.append(s->peer());
    link->m_connectedPeers = peers;
    if (link->onPeersChanged)
        link->onPeersChanged(peers);
}

bool PeerLink::send(const WireMessage& message, const std::optional<QList<Peer>>& recipients) {
    Result<std::string> encoded = WireCoding::encode(message);
    if (!encoded)
        return false;
    if (encoded->size() > kMaxFramePayloadBytes) {
        logLine("send", QStringLiteral("message of %1 bytes exceeds the 32 MiB frame limit")
                            .arg(encoded->size()));
        return false;
    }
    // One frame for every session: the queues share it instead of each copying the message.
    const QByteArray frame = encodeFrame(FrameKind::Data, *encoded);
    // A snapshot carries the whole state and a picture message the whole picture: a newer one
    // makes an older one still waiting in a session's queue worthless.
    int replaces = 0;
    if (message.as<WireMessage::Snapshot>())
        replaces = 1;
    else if (message.as<WireMessage::Wallpaper>())
        replaces = 2;
    bool sent = false;
    for (PeerSession* session : m_impl->connectedSessions()) {
        if (recipients && !recipients->contains(session->peer()))
            continue;
        QString error;
        if (session->sendDataFrame(frame, replaces, &error)) {
            sent = true;
        } else {
            logLine("send", error);
        }
    }
    return sent;
}

void PeerLink::disconnect(const Peer& peer) {
    for (PeerSession* session : m_impl->connectedSessions()) {
        if (session->peer() != peer)
            continue;
        m_impl->hostSessions.removeAll(session);
        session->close(PeerSession::Ending::Closed, QStringLiteral("disconnected"), true);
    }
    m_impl->refresh();
}

void PeerLink::holdReceiving(const Peer& peer) {
    for (PeerSession* session : m_impl->connectedSessions()) {
        if (session->peer() == peer) {
            m_impl->heldByOwner.insert(session);
            m_impl->setHeld(session);
        }
    }
}

void PeerLink::releaseReceiving(const Peer& peer) {
    for (PeerSession* session : m_impl->connectedSessions()) {
        if (session->peer() == peer) {
            m_impl->heldByOwner.remove(session);
            m_impl->setHeld(session);
        }
    }
}

}  // namespace velmora
