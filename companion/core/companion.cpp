#include "companion/core/companion.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <algorithm>
#include <cstdio>
#include <limits>

#include "kit/model/deck_json.h"

namespace velmora {

namespace {

constexpr auto kSettingFastModel = "fastVoiceModel";
constexpr auto kSettingAgent = "voiceAgent";
constexpr auto kSettingCustomCommand = "customVoiceCommand";

const QStringList kAgentNames{QStringLiteral("claude"), QStringLiteral("codex"),
                              QStringLiteral("antigravity"), QStringLiteral("grok"),
                              QStringLiteral("custom")};

QString defaultDataDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Velmora");
}

// The pretty host name from /etc/machine-info, else the kernel's host name.
QString localHostName() {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        while (!info.atEnd()) {
            const QString line = QString::fromUtf8(info.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("PRETTY_HOSTNAME="))) {
                QString value = line.mid(16);
                if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
                    value.back() == value.front())
                    value = value.mid(1, value.size() - 2);
                if (!value.isEmpty())
                    return value;
            }
        }
    }
    return QSysInfo::machineHostName();
}

std::optional<QByteArray> readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// QSaveFile writes a temporary file, syncs it and renames it over the old one, so readers see
// either the old file or the new one, never a torn write.
bool writeAtomically(const QString& path, const std::string& bytes) {
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    if (f.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
        static_cast<qint64>(bytes.size())) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

std::string hex(const QByteArray& bytes) {
    return bytes.toHex().toStdString();
}

}  // namespace

Companion::Companion(CompanionOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    // Folder and file locations.
    m_dataDirectory =
        m_options.dataDirectory.isEmpty() ? defaultDataDirectory() : m_options.dataDirectory;
    QDir().mkpath(m_dataDirectory);
    m_storePath = m_dataDirectory + QStringLiteral("/state.json");
    m_devicesPath = m_dataDirectory + QStringLiteral("/devices.json");
    m_wallpaperPath = m_dataDirectory + QStringLiteral("/wallpaper.json");

    // state.json: anything unreadable gives the default state.
    DeckState state;
    if (auto bytes = readFile(m_storePath)) {
        if (auto doc = json::parse(
                std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())))) {
            if (auto decoded = decodeDeckState(*doc, json::DateForm::Iso8601))
                state = std::move(*decoded);
        }
    }

    // wallpaper.json.
    std::optional<WallpaperImage> picture;
    if (auto bytes = readFile(m_wallpaperPath)) {
        if (auto doc = json::parse(
                std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())))) {
            if (auto decoded = WallpaperImage::fromJson(*doc))
                picture = std::move(*decoded);
        }
    }

    // The state names the picture that is really there; this is saved with the next change.
    if (picture && state.wallpaperID != picture->id) {
        state.wallpaperID = picture->id;
    } else if (!picture && state.wallpaperID) {
        state.apply(TaskOp::SetWallpaper{std::nullopt, now()});
    }
    m_state = std::move(state);
    m_wallpaper = std::move(picture);

    // devices.json.
    if (auto bytes = readFile(m_devicesPath)) {
        if (auto devices = decodeKnownDevices(
                std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size()))))
            m_knownDevices = std::move(*devices);
    }

    loadSettings();

    // The voice relay, which runs agents against the local MCP endpoint.
    VoiceRelayConfig relayConfig = m_options.relay;
    relayConfig.dataDirectory = m_dataDirectory;
    relayConfig.endpointURL = endpointURL(m_options.mcpPort);
    if (relayConfig.homeDirectory.isEmpty())
        relayConfig.homeDirectory = QDir::homePath();
    m_relay = new VoiceRelay(relayConfig, this);

    // The link, its callbacks (each doing nothing once the companion is gone) and its start.
    const QString name = m_options.hostName.isEmpty() ? localHostName() : m_options.hostName;
    m_link = std::make_unique<PeerLink>(PeerLink::Role::Host, name, m_options.link);
    m_link->shouldAccept = [this](const Peer& peer, const std::optional<std::string>& context,
                                  const QByteArray& fingerprint) {
        return handleInvitation(peer, context, fingerprint);
    };
    m_link->onPeersChanged = [this](const QList<Peer>& peers) { handlePeersChanged(peers); };
    m_link->onMessage = [this](const WireMessage& message, const Peer& peer) {
        handleMessage(message, peer);
    };
    m_link->start();

    m_expiryTimer.setInterval(m_options.expiryInterval);
    connect(&m_expiryTimer, &QTimer::timeout, this, &Companion::expireRequests);
    m_expiryTimer.start();
}

Companion::~Companion() {
    // The link outlives nothing of ours: drop its callbacks before it is destroyed with us.
    if (m_link) {
        m_link->shouldAccept = nullptr;
        m_link->onPeersChanged = nullptr;
        m_link->onMessage = nullptr;
    }
}

// ---- settings

void Companion::loadSettings() {
    QSettings settings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
    // A value of another type gives the default; nothing is written back.
    const QVariant fast = settings.value(QLatin1String(kSettingFastModel));
    if (fast.typeId() == QMetaType::Bool) {
        m_fastVoiceModel = fast.toBool();
    } else if (fast.typeId() == QMetaType::QString) {
        // The settings file stores booleans as text.
        const QString text = fast.toString();
        if (text == QStringLiteral("true") || text == QStringLiteral("false"))
            m_fastVoiceModel = text == QStringLiteral("true");
    }
    const QVariant agent = settings.value(QLatin1String(kSettingAgent));
    if (agent.typeId() == QMetaType::QString) {
        if (auto known = voiceAgentFromRaw(agent.toString()))
            m_voiceAgent = *known;
    }
    const QVariant custom = settings.value(QLatin1String(kSettingCustomCommand));
    if (custom.typeId() == QMetaType::QString)
        m_customVoiceCommand = custom.toString();
}

void Companion::setFastVoiceModel(bool value) {
    if (m_fastVoiceModel != value) {
        m_fastVoiceModel = value;
        Q_EMIT fastVoiceModelChanged();
    }
    QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"))
        .setValue(QLatin1String(kSettingFastModel), value);
}

void Companion::setVoiceAgent(VoiceAgent agent) {
    if (m_voiceAgent != agent) {
        m_voiceAgent = agent;
        Q_EMIT voiceAgentChanged();
    }
    QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"))
        .setValue(QLatin1String(kSettingAgent), rawValue(agent));
}

void Companion::setCustomVoiceCommand(const QString& value) {
    if (m_customVoiceCommand != value) {
        m_customVoiceCommand = value;
        Q_EMIT customVoiceCommandChanged();
    }
    QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora"))
        .setValue(QLatin1String(kSettingCustomCommand), value);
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
    Q_EMIT stateChanged();
    saveState();
    m_link->send(WireMessage{WireMessage::Snapshot{m_state}});
    return true;
}

void Companion::saveState() {
    auto encoded = encodeDeckState(m_state, json::DateForm::Iso8601);
    if (!encoded)
        return;
    writeAtomically(m_storePath,
                    encoded->dump(2, ' ', false, json::Json::error_handler_t::replace) + "\n");
}

void Companion::setFocusMinutes(std::int64_t minutes) {
    const Date at = now();
    if (m_state.timer().phase(at) != FocusTimer::Phase::Idle)
        return;
    applyOps({TaskOp::SetFocus{FocusTimer(minutes), at}});
}

// ---- devices

const KnownDevice* Companion::knownDevice(const std::string& id) const {
    auto it = std::find_if(m_knownDevices.begin(), m_knownDevices.end(),
                           [&](const KnownDevice& d) { return d.id == id; });
    return it == m_knownDevices.end() ? nullptr : &*it;
}

void Companion::setKnownDevice(const KnownDevice& device) {
    auto it = std::find_if(m_knownDevices.begin(), m_knownDevices.end(),
                           [&](const KnownDevice& d) { return d.id == device.id; });
    if (it != m_knownDevices.end()) {
        if (*it == device)
            return saveDevices();
        *it = device;
    } else {
        m_knownDevices.push_back(device);
    }
    Q_EMIT knownDevicesChanged();
    saveDevices();
}

void Companion::saveDevices() {
    writeAtomically(m_devicesPath, encodeKnownDevices(m_knownDevices));
}

bool Companion::handleInvitation(const Peer& peer, const std::optional<std::string>& context,
                                 const QByteArray& certificateSha256) {
    auto intro = DeviceIntro::decode(context);
    if (!intro)
        return false;
    const std::string fingerprint = hex(certificateSha256);

    if (const KnownDevice* found = knownDevice(intro->deviceID)) {
        KnownDevice device = *found;
        // The device is who it claims only with the certificate it was allowed with. Another
        // peer claiming its identifier is refused and lists no request.
        if (device.fingerprint && !fingerprint.empty() && *device.fingerprint != fingerprint) {
            std::fprintf(
                stderr,
                "Velmora: refused device %s: its certificate is not the one it was allowed with\n",
                QString::fromStdString(intro->deviceID).toLocal8Bit().constData());
            return false;
        }
        bool update = false;
        if (device.name != intro->name) {
            device.name = intro->name;
            update = true;
        }
        // A device remembered before certificates were pinned takes the first one it is let in
        // with.
        if (device.allowed && !device.fingerprint && !fingerprint.empty()) {
            device.fingerprint = fingerprint;
            update = true;
        }
        if (update)
            setKnownDevice(device);
        if (!device.allowed)
            return false;
        m_peerDevices[peer] = QString::fromStdString(device.id);
        m_acceptedPending[peer] = now();
        return true;
    }

    KnownDevice request{
        intro->deviceID, intro->name, false, now(),
        fingerprint.empty() ? std::nullopt : std::optional<std::string>(fingerprint)};
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
                           [&](const KnownDevice& d) { return d.id == request.id; });
    if (it != m_requests.end()) {
        *it = request;
    } else {
        m_requests.push_back(request);
    }
    Q_EMIT requestsChanged();
    return false;
}

void Companion::handlePeersChanged(const QList<Peer>& peers) {
    const QSet<Peer> connected(peers.begin(), peers.end());
    const Date at = now();
    std::erase_if(m_sentWallpaper, [&](const auto& e) { return !connected.contains(e.first); });
    std::erase_if(m_sentFill, [&](const auto& e) { return !connected.contains(e.first); });
    // A peer accepted a moment ago may be reported only after another device's change; its entry
    // is kept until it connects or its session could no longer connect.
    for (const Peer& p : peers)
        m_acceptedPending.erase(p);
    std::erase_if(m_acceptedPending, [&](const auto& e) {
        return at.seconds - e.second.seconds > m_options.acceptedPeerGraceSeconds;
    });
    std::erase_if(m_peerDevices, [&](const auto& e) {
        return !connected.contains(e.first) && !m_acceptedPending.contains(e.first);
    });

    QSet<QString> ids;
    for (const auto& [peer, id] : m_peerDevices)
        ids.insert(id);
    const QSet<QString> changedIDs = (ids - m_connectedIDs) + (m_connectedIDs - ids);
    if (changedIDs.isEmpty())
        return;
    m_connectedIDs = ids;
    Q_EMIT connectedIDsChanged();
    bool touched = false;
    for (auto& device : m_knownDevices) {
        const QString id = QString::fromStdString(device.id);
        if (changedIDs.contains(id) || ids.contains(id)) {
            device.lastSeen = at;
            touched = true;
        }
    }
    if (touched)
        Q_EMIT knownDevicesChanged();
    saveDevices();
}

bool Companion::isAdmitted(const Peer& peer) const {
    auto it = m_peerDevices.find(peer);
    if (it == m_peerDevices.end())
        return false;
    const KnownDevice* device = knownDevice(it->second.toStdString());
    return device && device->allowed;
}

QStringList Companion::connectedDeviceNames() const {
    QStringList names;
    for (const auto& d : m_knownDevices) {
        if (m_connectedIDs.contains(QString::fromStdString(d.id)))
            names.append(QString::fromStdString(d.name));
    }
    return names;
}

void Companion::allowRequest(const QString& id) { decideRequest(id, true); }

void Companion::denyRequest(const QString& id) { decideRequest(id, false); }

void Companion::decideRequest(const QString& id, bool allowed) {
    const std::string key = id.toStdString();
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
                           [&](const KnownDevice& d) { return d.id == key; });
    if (it == m_requests.end())
        return;
    KnownDevice device = *it;
    std::erase_if(m_requests, [&](const KnownDevice& d) { return d.id == key; });
    Q_EMIT requestsChanged();
    device.allowed = allowed;
    // Only an allowed device is pinned to the certificate it came with; nothing vouches for a
    // refused one's.
    if (!allowed)
        device.fingerprint.reset();
    setKnownDevice(device);
}

void Companion::disconnectPeersOf(const QString& id) {
    std::vector<Peer> peers;
    for (const auto& [peer, deviceID] : m_peerDevices) {
        if (deviceID == id)
            peers.push_back(peer);
    }
    for (const Peer& peer : peers)
        m_link->disconnect(peer);
}

void Companion::disconnectDevice(const QString& id) {
    const KnownDevice* found = knownDevice(id.toStdString());
    if (!found)
        return;
    KnownDevice device = *found;
    device.allowed = false;
    setKnownDevice(device);
    disconnectPeersOf(id);
}

void Companion::reconnectDevice(const QString& id) {
    const KnownDevice* found = knownDevice(id.toStdString());
    if (!found)
        return;
    KnownDevice device = *found;
    device.allowed = true;
    setKnownDevice(device);
}

void Companion::forgetDevice(const QString& id) {
    const std::string key = id.toStdString();
    if (std::erase_if(m_knownDevices, [&](const KnownDevice& d) { return d.id == key; }) > 0)
        Q_EMIT knownDevicesChanged();
    saveDevices();
    disconnectPeersOf(id);
}

void Companion::expireRequests() {
    const Date at = now();
    const auto before = m_requests.size();
    std::erase_if(m_requests, [&](const KnownDevice& d) {
        return at.seconds - d.lastSeen.value_or(Date::distantPast()).seconds >
               m_options.requestLifetimeSeconds;
    });
    if (m_requests.size() != before)
        Q_EMIT requestsChanged();
}

// ---- sync

void Companion::handleMessage(const WireMessage& message, const Peer& peer) {
    if (!isAdmitted(peer))
        return;
    if (message.as<WireMessage::Hello>()) {
        sendWallpaper(peer);
        m_link->send(WireMessage{WireMessage::Snapshot{m_state}}, QList<Peer>{peer});
    } else if (const auto* ops = message.as<WireMessage::Ops>()) {
        if (!applyOps(ops->ops))
            m_link->send(WireMessage{WireMessage::Snapshot{m_state}}, QList<Peer>{peer});
    } else if (const auto* voice = message.as<WireMessage::Voice>()) {
        handleVoice(*voice, peer);
    }
    // Devices cannot replace the state, show messages or set the picture: every other kind is
    // ignored.
}

void Companion::sendWallpaper(const Peer& peer) {
    if (!m_wallpaper)
        return;
    auto sent = m_sentWallpaper.find(peer);
    auto fill = m_sentFill.find(peer);
    if (sent != m_sentWallpaper.end() && sent->second == m_wallpaper->id &&
        fill != m_sentFill.end() && fill->second == m_wallpaper->fill) {
        return;
    }
    if (m_link->send(WireMessage{WireMessage::Wallpaper{m_wallpaper}}, QList<Peer>{peer})) {
        m_sentWallpaper[peer] = m_wallpaper->id;
        m_sentFill[peer] = m_wallpaper->fill;
    }
}

void Companion::storeWallpaper(const WallpaperImage& image) {
    m_wallpaper = image;
    Q_EMIT wallpaperChanged();
    writeAtomically(m_wallpaperPath, image.toJson().dump());
    m_sentWallpaper.clear();
    std::vector<Peer> peers;
    for (const auto& [peer, id] : m_peerDevices) {
        const KnownDevice* device = knownDevice(id.toStdString());
        if (device && device->allowed)
            peers.push_back(peer);
    }
    for (const Peer& peer : peers)
        sendWallpaper(peer);
}

}  // namespace velmora
