#include "companion/core/companion.h"

#include <QFileInfo>
#include <QNetworkInterface>
#include <algorithm>
#include <limits>
#include <utility>

#include "companion/core/companion_store.h"
#include "companion/core/device_admission.h"
#include "kit/model/look_change.h"
#include "kit/model/text.h"

namespace velmora {

namespace {

Commit notSaved(const SaveError& error) {
    return Commit{Commit::Outcome::NotSaved, "couldn't save " +
                                                 QFileInfo(error.path).fileName().toStdString() +
                                                 ": " + error.reason.toStdString()};
}

// Where a display can reach this computer, for `velmora-display --host`: the address listened
// on (IPv6 in brackets, as --host takes it), or for every interface the first IPv4 address of a
// network interface that is up; "ADDR" when there is none.
QString reachableAddress(const QHostAddress& listening) {
    if (!listening.isNull() && listening != QHostAddress::Any &&
        listening != QHostAddress::AnyIPv4 && listening != QHostAddress::AnyIPv6)
        return listening.protocol() == QAbstractSocket::IPv6Protocol
                   ? QLatin1Char('[') + listening.toString() + QLatin1Char(']')
                   : listening.toString();
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries())
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && !e.ip().isLoopback())
                return e.ip().toString();
    }
    return QStringLiteral("ADDR");
}

}  // namespace

Companion::Companion(CompanionStore& store, DeviceAdmission& admission, PeerLink& link,
                     CompanionOptions options, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_admission(admission),
      m_link(link),
      m_options(std::move(options)) {
    const Date started = now();
    // A stamp written while this computer's clock ran ahead would hold its field until that time
    // came: it is taken as now, as a device's would be.
    DeckState state = withStampsNoLaterThan(m_store.loadState().value_or(DeckState()),
                                            Date{started.seconds + kDeviceClockAllowance}, started);
    std::optional<WallpaperImage> picture = m_store.loadWallpaper();
    // The state names the picture that is really there; this is saved with the next change.
    if (picture && state.wallpaperID != picture->id) {
        state.wallpaperID = picture->id;
    } else if (!picture && state.wallpaperID) {
        state.apply(TaskOp::SetWallpaper{std::nullopt, started});
    }
    m_state = std::move(state);
    m_wallpaper = std::move(picture);

    connect(&m_store, &CompanionStore::saveFailureChanged, this, &Companion::saveFailureChanged);
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, &Companion::applyDeviceBatch);
}

Companion::~Companion() {
    // What devices sent and were not yet answered for is still applied and saved.
    if (!m_batchPeers.empty())
        applyDeviceBatch();
}

void Companion::start() {
    m_link.start();
    m_admission.start();
}

void Companion::setMcpStatus(const QString& text) {
    if (m_mcpStatus == text)
        return;
    m_mcpStatus = text;
    Q_EMIT mcpStatusChanged();
}

void Companion::setDiscovery(const DiscoveryStatus& status) {
    if (m_discovery == status)
        return;
    m_discovery = status;
    Q_EMIT discoveryChanged();
}

QString Companion::discoveryProblem() const {
    if (m_discovery.state != DiscoveryStatus::State::Failed)
        return {};
    const QString host = reachableAddress(m_link.listenAddress()) + QLatin1Char(':') +
                         QString::number(m_link.port());
    return QStringLiteral(
               "Displays on the network cannot find this computer: %1. Start avahi-daemon (sudo "
               "systemctl start avahi-daemon), or connect each display by address: "
               "velmora-display --host %2. Advertising resumes by itself once the daemon runs.")
        .arg(m_discovery.reason, host);
}

QString Companion::discoveryText() const {
    switch (m_discovery.state) {
        case DiscoveryStatus::State::Off:
            if (m_link.port() == 0)
                return QStringLiteral("Off (not listening)");
            return QStringLiteral("Off; displays connect by address: velmora-display --host %1:%2")
                .arg(reachableAddress(m_link.listenAddress()))
                .arg(m_link.port());
        case DiscoveryStatus::State::Starting:
            return QStringLiteral("Starting\u2026");
        case DiscoveryStatus::State::Working:
            return QStringLiteral("Advertised as \"%1\" on port %2")
                .arg(m_discovery.name)
                .arg(m_link.port());
        case DiscoveryStatus::State::Failed:
            return discoveryProblem();
    }
    return {};
}

QString Companion::saveFailure() const {
    return m_store.saveFailure();
}

// ---- the mutation path

Commit Companion::commitOps(const std::vector<TaskOp>& ops) {
    return commit(ops, Source::Companion);
}

Commit Companion::commit(const std::vector<TaskOp>& ops, Source source) {
    if (ops.empty())
        return {};
    // Applied to a copy: the state changes only once the file holds the change.
    DeckState next = m_state;
    const Date at = now();
    const Date latestAccepted{at.seconds + kDeviceClockAllowance};
    bool changed = false;
    for (const auto& op : ops) {
        if (source == Source::Companion) {
            changed = next.apply(stampedToWin(next, op)) || changed;
        } else if (latestAccepted < op.at()) {
            changed = next.apply(op.stampedAt(at)) || changed;
        } else {
            changed = next.apply(op) || changed;
        }
    }
    if (!changed)
        return {};
    // A revision at the largest count stays there: wrapping would make devices take the new
    // state for an older one, and stopping would lose every later change.
    if (next.revision < std::numeric_limits<std::int64_t>::max())
        ++next.revision;
    if (auto saved = m_store.saveState(next); !saved)
        return notSaved(saved.error());
    m_state = std::move(next);
    ++m_changes;
    Q_EMIT stateChanged();
    m_link.send(WireMessage{WireMessage::Snapshot{m_state}});
    return {Commit::Outcome::Changed, {}};
}

Commit Companion::setFocusMinutes(std::int64_t minutes) {
    const Date at = now();
    if (m_state.timer().phase(at) != FocusTimer::Phase::Idle)
        return {};
    return commitOps({TaskOp::SetFocus{FocusTimer(minutes), at}});
}

Commit Companion::startFocus(std::optional<std::int64_t> minutes, std::optional<Uuid> taskID) {
    const Date at = now();
    std::vector<TaskOp> ops;
    if (taskID)
        ops.push_back(TaskOp::Select{*taskID, at});
    FocusTimer timer = m_state.timer();
    if (minutes) {
        timer = FocusTimer(*minutes);
    } else if (timer.endsAt && *timer.endsAt <= at) {
        timer = FocusTimer(timer.minutes);
    }
    const std::optional<Uuid> tid = taskID ? taskID : m_state.currentID;
    ops.push_back(TaskOp::SetFocus{timer.started(at, tid), at});
    ops.push_back(TaskOp::SetMode{DeckMode::Focus, at});
    return commitOps(ops);
}

Commit Companion::pauseFocus() {
    const Date at = now();
    return commitOps({TaskOp::SetFocus{m_state.timer().paused(at), at}});
}

Commit Companion::stopFocus() {
    const Date at = now();
    return commitOps({TaskOp::SetFocus{FocusTimer(m_state.timer().minutes), at}});
}

// ---- pictures

Commit Companion::showPicture(const WallpaperImage& image) {
    if (Commit stored = storeWallpaper(image); stored.notSaved())
        return stored;
    const Date at = now();
    return commitOps({TaskOp::SetWallpaper{image.id, at},
                      TaskOp::SetLook{withPicture(m_state.currentLook()), at},
                      TaskOp::SetMode{DeckMode::Wallpaper, at}});
}

Commit Companion::setPictureFill(bool fill) {
    if (!m_wallpaper || m_wallpaper->fill == fill)
        return {};
    WallpaperImage changed = *m_wallpaper;
    changed.fill = fill;
    return storeWallpaper(changed);
}

Commit Companion::clearWallpaper() {
    if (!m_wallpaper && !m_state.wallpaperID)
        return {};
    if (auto removed = m_store.removeWallpaper(); !removed)
        return notSaved(removed.error());
    if (m_wallpaper) {
        m_wallpaper.reset();
        ++m_changes;
        Q_EMIT wallpaperChanged();
    }
    m_sentWallpaper.clear();
    m_link.send(WireMessage{WireMessage::Wallpaper{std::nullopt}});
    return commitOps({TaskOp::SetWallpaper{std::nullopt, now()}});
}

Commit Companion::storeWallpaper(const WallpaperImage& image) {
    if (auto saved = m_store.saveWallpaper(image); !saved)
        return notSaved(saved.error());
    m_wallpaper = image;
    ++m_changes;
    Q_EMIT wallpaperChanged();
    m_sentWallpaper.clear();
    for (const Peer& peer : m_admission.admittedPeers())
        sendWallpaper(peer);
    return {Commit::Outcome::Changed, {}};
}

void Companion::sendWallpaper(const Peer& peer) {
    if (!m_wallpaper)
        return;
    const std::pair<Uuid, bool> current{m_wallpaper->id, m_wallpaper->fill};
    auto sent = m_sentWallpaper.find(peer);
    if (sent != m_sentWallpaper.end() && sent->second == current)
        return;
    if (m_link.send(WireMessage{WireMessage::Wallpaper{m_wallpaper}}, QList<Peer>{peer}))
        m_sentWallpaper[peer] = current;
}

// ---- messages

void Companion::showMessage(const std::string& text, double seconds) {
    m_link.send(WireMessage{WireMessage::Message{text, seconds}});
}

void Companion::sendVoiceStatus(const Uuid& requestID, const VoiceStatus& status,
                                const Peer& peer) {
    // A device that left meanwhile just misses its status: the link sends to connected peers only.
    m_link.send(WireMessage{WireMessage::VoiceStatusUpdate{requestID, status}}, QList<Peer>{peer});
}

// ---- sync

void Companion::sendSnapshot(const Peer& peer) {
    m_link.send(WireMessage{WireMessage::Snapshot{m_state}}, QList<Peer>{peer});
}

void Companion::handlePeersChanged(const QList<Peer>& peers) {
    const QSet<Peer> connected(peers.begin(), peers.end());
    std::erase_if(m_sentWallpaper, [&](const auto& e) { return !connected.contains(e.first); });
}

void Companion::handleMessage(const WireMessage& message, const Peer& peer) {
    if (!m_admission.isAdmitted(peer))
        return;
    if (message.as<WireMessage::Hello>()) {
        queueFromDevice(peer, {}, true);
    } else if (const auto* ops = message.as<WireMessage::Ops>()) {
        queueFromDevice(peer, ops->ops, false);
    } else if (const auto* voice = message.as<WireMessage::Voice>()) {
        Q_EMIT voiceRequested(*voice, peer);
    } else if (const auto* dismissal = message.as<WireMessage::Dismiss>()) {
        Q_EMIT dismissRequested(dismissal->name);
    }
    // Devices cannot replace the state or the board, show messages or set the picture: every
    // other kind is ignored.
}

void Companion::queueFromDevice(const Peer& peer, const std::vector<TaskOp>& ops, bool hello) {
    m_batchOps.insert(m_batchOps.end(), ops.begin(), ops.end());
    if (std::find(m_batchPeers.begin(), m_batchPeers.end(), peer) == m_batchPeers.end()) {
        m_batchPeers.push_back(peer);
        // What its session has read already still comes in; the rest waits for the batch.
        m_link.holdReceiving(peer);
    }
    if (hello && std::find(m_batchHellos.begin(), m_batchHellos.end(), peer) == m_batchHellos.end())
        m_batchHellos.push_back(peer);
    if (m_batchTimer.isActive())
        return;
    using std::chrono::milliseconds;
    const milliseconds since = m_sinceBatch.isValid() ? milliseconds(m_sinceBatch.elapsed())
                                                      : m_options.deviceBatchInterval;
    m_batchTimer.start(std::max(milliseconds(0), m_options.deviceBatchInterval - since));
}

// One save and one snapshot for everything the devices sent since the previous batch. A hello
// is answered with the picture (if the device lacks it) before the snapshot, and deviceGreeted
// after it; a sender whose
// operations changed nothing gets the state alone, so that a device that applied them locally
// returns to the companion's state.
void Companion::applyDeviceBatch() {
    m_batchTimer.stop();
    const std::vector<TaskOp> ops = std::exchange(m_batchOps, {});
    const std::vector<Peer> peers = std::exchange(m_batchPeers, {});
    const std::vector<Peer> hellos = std::exchange(m_batchHellos, {});
    for (const Peer& peer : hellos) {
        if (m_admission.isAdmitted(peer))
            sendWallpaper(peer);
    }
    // Ops that changed nothing, or could not be saved: the senders return to the state.
    const bool changed = commit(ops, Source::Device).changed();
    m_sinceBatch.start();
    for (const Peer& peer : peers) {
        if (!changed && m_admission.isAdmitted(peer))
            sendSnapshot(peer);
        m_link.releaseReceiving(peer);
    }
    for (const Peer& peer : hellos) {
        if (m_admission.isAdmitted(peer))
            Q_EMIT deviceGreeted(peer);
    }
}

// ---- operations shared by the panel and the tools

bool Companion::setMode(DeckMode mode) {
    return applyOps({TaskOp::SetMode{mode, now()}});
}

std::optional<Uuid> Companion::addTask(const std::string& title, bool makeCurrent) {
    const std::string trimmed = text::trimmed(title);
    if (trimmed.empty())
        return std::nullopt;
    const Uuid id = Uuid::random();
    if (!applyOps({TaskOp::Add{id, trimmed, makeCurrent, now()}}))
        return std::nullopt;
    return id;
}

bool Companion::setTaskDone(const Uuid& id, bool done) {
    return applyOps({TaskOp::SetDone{id, done, now()}});
}

bool Companion::selectTask(const Uuid& id) {
    return applyOps({TaskOp::Select{id, now()}});
}

bool Companion::removeTask(const Uuid& id) {
    return applyOps({TaskOp::Remove{id, now()}});
}

bool Companion::clearCompleted() {
    return applyOps({TaskOp::ClearCompleted{now()}});
}

bool Companion::setLook(const Look& look) {
    return applyOps({TaskOp::SetLook{look, now()}});
}

void Companion::toggleFocus() {
    if (m_state.timer().phase(now()) == FocusTimer::Phase::Running)
        pauseFocus();
    else
        startFocus(std::nullopt, std::nullopt);
}

}  // namespace velmora
