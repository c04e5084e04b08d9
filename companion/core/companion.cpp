#include "companion/core/companion.h"

#include <limits>

#include "companion/core/companion_store.h"
#include "companion/core/device_admission.h"
#include "kit/model/text.h"

namespace velmora {

Companion::Companion(CompanionStore& store, DeviceAdmission& admission, PeerLink& link,
                     CompanionOptions options, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_admission(admission),
      m_link(link),
      m_options(std::move(options)) {
    DeckState state = m_store.loadState().value_or(DeckState());
    std::optional<WallpaperImage> picture = m_store.loadWallpaper();
    // The state names the picture that is really there; this is saved with the next change.
    if (picture && state.wallpaperID != picture->id) {
        state.wallpaperID = picture->id;
    } else if (!picture && state.wallpaperID) {
        state.apply(TaskOp::SetWallpaper{std::nullopt, now()});
    }
    m_state = std::move(state);
    m_wallpaper = std::move(picture);

    m_link.shouldAccept = [this](const Peer& peer, const std::optional<std::string>& context,
                                 const QByteArray& fingerprint) {
        return m_admission.handleInvitation(peer, context, fingerprint);
    };
    m_link.onPeersChanged = [this](const QList<Peer>& peers) { handlePeersChanged(peers); };
    m_link.onMessage = [this](const WireMessage& message, const Peer& peer) {
        handleMessage(message, peer);
    };
    m_admission.setDisconnectPeer([this](const Peer& peer) { m_link.disconnect(peer); });
}

Companion::~Companion() {
    // The link and admission outlive us: drop the callbacks that point here.
    m_link.shouldAccept = nullptr;
    m_link.onPeersChanged = nullptr;
    m_link.onMessage = nullptr;
    m_admission.setDisconnectPeer(nullptr);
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

// ---- the mutation path

bool Companion::applyOps(const std::vector<TaskOp>& ops) {
    bool changed = false;
    for (const auto& op : ops)
        changed = m_state.apply(op) || changed;
    if (!changed)
        return false;
    // A revision at the largest count stays there: wrapping would make devices take the new
    // state for an older one, and stopping would lose every later change.
    if (m_state.revision < std::numeric_limits<std::int64_t>::max())
        ++m_state.revision;
    ++m_changes;
    Q_EMIT stateChanged();
    (void)m_store.saveState(m_state);
    m_link.send(WireMessage{WireMessage::Snapshot{m_state}});
    return true;
}

void Companion::setFocusMinutes(std::int64_t minutes) {
    const Date at = now();
    if (m_state.timer().phase(at) != FocusTimer::Phase::Idle)
        return;
    applyOps({TaskOp::SetFocus{FocusTimer(minutes), at}});
}

void Companion::startFocus(std::optional<std::int64_t> minutes, std::optional<Uuid> taskID) {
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
    applyOps(ops);
}

void Companion::pauseFocus() {
    const Date at = now();
    applyOps({TaskOp::SetFocus{m_state.timer().paused(at), at}});
}

void Companion::stopFocus() {
    const Date at = now();
    applyOps({TaskOp::SetFocus{FocusTimer(m_state.timer().minutes), at}});
}

// ---- pictures

std::optional<WallpaperImage> Companion::setPicture(std::span<const std::uint8_t> bytes,
                                                    bool fill) {
    auto image = WallpaperImage::decode(bytes, fill, kMaxPictureSide);
    if (!image)
        return std::nullopt;
    showPicture(*image);
    return image;
}

void Companion::showPicture(const WallpaperImage& image) {
    storeWallpaper(image);
    const Date at = now();
    const Look current = m_state.currentLook();
    applyOps({TaskOp::SetWallpaper{image.id, at},
              TaskOp::SetLook{Look{current.scene, true, current.behindClock}, at},
              TaskOp::SetMode{DeckMode::Wallpaper, at}});
}

void Companion::setPictureFill(bool fill) {
    if (!m_wallpaper || m_wallpaper->fill == fill)
        return;
    WallpaperImage changed = *m_wallpaper;
    changed.fill = fill;
    storeWallpaper(changed);
}

void Companion::clearWallpaper() {
    if (!m_wallpaper && !m_state.wallpaperID)
        return;
    if (m_wallpaper) {
        m_wallpaper.reset();
        Q_EMIT wallpaperChanged();
    }
    (void)m_store.removeWallpaper();
    m_sentWallpaper.clear();
    m_link.send(WireMessage{WireMessage::Wallpaper{std::nullopt}});
    applyOps({TaskOp::SetWallpaper{std::nullopt, now()}});
}

void Companion::storeWallpaper(const WallpaperImage& image) {
    m_wallpaper = image;
    Q_EMIT wallpaperChanged();
    (void)m_store.saveWallpaper(image);
    m_sentWallpaper.clear();
    for (const Peer& peer : m_admission.admittedPeers())
        sendWallpaper(peer);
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
    m_admission.handlePeersChanged(peers);
}

void Companion::handleMessage(const WireMessage& message, const Peer& peer) {
    if (!m_admission.isAdmitted(peer))
        return;
    if (message.as<WireMessage::Hello>()) {
        sendWallpaper(peer);
        sendSnapshot(peer);
    } else if (const auto* ops = message.as<WireMessage::Ops>()) {
        if (!applyOps(ops->ops))
            sendSnapshot(peer);
    } else if (const auto* voice = message.as<WireMessage::Voice>()) {
        Q_EMIT voiceRequested(*voice, peer);
    }
    // Devices cannot replace the state, show messages or set the picture: every other kind is
    // ignored.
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
