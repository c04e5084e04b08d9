#include "companion/core/device_admission.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>

#include "companion/core/companion_store.h"
#include "kit/link/verification_code.h"
#include "kit/model/text.h"
#include "kit/wire/wire_message.h"

namespace velmora {

namespace {

// A device id longer than this is not one a display makes (they are UUIDs); its invitation is
// refused rather than cut, so that two ids can never be merged into one.
constexpr std::size_t kMaxDeviceIDBytes = 128;
// As the peer link cuts display names: a DNS label's length, whole user-perceived characters.
constexpr qsizetype kMaxDeviceNameBytes = 63;
// Waiting requests at most; the one that asked longest ago gives way to a new one.
constexpr std::size_t kMaxRequests = 32;

std::string hex(const QByteArray& bytes) {
    return bytes.toHex().toStdString();
}

bool isControlOrBidi(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

std::string cleanDeviceName(const std::string& given) {
    // Only the start can survive the cut, so only the start is looked at.
    QList<uint> code = QString::fromUtf8(given.data(), static_cast<qsizetype>(std::min<std::size_t>(
                                                           given.size(), 4 * kMaxDeviceNameBytes)))
                           .toUcs4();
    for (uint& c : code) {
        if (isControlOrBidi(c))
            c = U' ';
    }
    const QString clean =
        QString::fromUcs4(reinterpret_cast<const char32_t*>(code.constData()), code.size())
            .simplified();
    QString cut;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, clean);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        const QString next = cut + clean.mid(start, end - start);
        if (next.toUtf8().size() > kMaxDeviceNameBytes)
            break;
        cut = next;
        start = end;
    }
    return cut.isEmpty() ? std::string("Unnamed display") : cut.toStdString();
}

DeviceAdmission::DeviceAdmission(CompanionStore& store, AdmissionOptions options, QObject* parent)
    : QObject(parent), m_store(store), m_options(std::move(options)) {
    if (auto devices = m_store.loadDevices())
        m_knownDevices = std::move(*devices);
    m_expiryTimer.setInterval(m_options.expiryInterval);
    connect(&m_expiryTimer, &QTimer::timeout, this, &DeviceAdmission::expireRequests);
}

void DeviceAdmission::start() {
    m_expiryTimer.start();
}

const KnownDevice* DeviceAdmission::knownDevice(const std::string& id) const {
    auto it = std::find_if(m_knownDevices.begin(), m_knownDevices.end(),
                           [&](const KnownDevice& d) { return d.id == id; });
    return it == m_knownDevices.end() ? nullptr : &*it;
}

void DeviceAdmission::save() {
    (void)m_store.saveDevices(m_knownDevices);
}

void DeviceAdmission::setKnownDevice(const KnownDevice& device) {
    auto it = std::find_if(m_knownDevices.begin(), m_knownDevices.end(),
                           [&](const KnownDevice& d) { return d.id == device.id; });
    if (it != m_knownDevices.end()) {
        if (*it == device)
            return save();
        *it = device;
    } else {
        m_knownDevices.push_back(device);
    }
    Q_EMIT knownDevicesChanged();
    save();
}

bool DeviceAdmission::handleInvitation(const Peer& peer, const std::optional<std::string>& context,
                                       const QByteArray& certificateSha256) {
    auto intro = DeviceIntro::decode(context);
    if (!intro || intro->deviceID.size() > kMaxDeviceIDBytes)
        return false;
    // An id is an identifier, not text to be shown cleaned: one that could reorder or hide what
    // surrounds it on a terminal or in the panel (U+202E, U+2066, a line break, ...) is refused.
    if (text::hasControlOrFormatCharacter(intro->deviceID)) {
        std::fprintf(stderr,
                     "Velmora: refused a device whose id contains control or format characters\n");
        return false;
    }
    intro->name = cleanDeviceName(intro->name);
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
        // A refused device is not pinned, so nothing vouches for what it says: it changes
        // nothing, on disk or on screen.
        if (!device.allowed)
            return false;
        bool update = false;
        if (device.name != intro->name) {
            device.name = intro->name;
            update = true;
        }
        // A device remembered before certificates were pinned takes the first one it is let in
        // with.
        if (!device.fingerprint && !fingerprint.empty()) {
            device.fingerprint = fingerprint;
            update = true;
        }
        if (update)
            setKnownDevice(device);
        m_peerDevices[peer] = QString::fromStdString(device.id);
        m_acceptedPending[peer] = now();
        return true;
    }

    KnownDevice request{
        intro->deviceID,
        intro->name,
        false,
        now(),
        fingerprint.empty() ? std::nullopt : std::optional<std::string>(fingerprint),
        verificationCode(std::span(reinterpret_cast<const std::uint8_t*>(certificateSha256.data()),
                                   static_cast<std::size_t>(certificateSha256.size())))};
    // A waiting request belongs to the certificate that made it: another one asking with the
    // same id while it waits would otherwise take it over, and allowing it would pin the
    // stranger.
    const auto waiting = std::find_if(m_requests.begin(), m_requests.end(),
                                      [&](const KnownDevice& d) { return d.id == request.id; });
    if (waiting != m_requests.end() && waiting->fingerprint != request.fingerprint) {
        std::fprintf(stderr,
                     "Velmora: refused device %s: another certificate is waiting for approval "
                     "with this id\n",
                     QString::fromStdString(intro->deviceID).toLocal8Bit().constData());
        return false;
    }
    // One request per device id and one per certificate: a peer inventing ids replaces its own
    // request instead of adding more.
    std::erase_if(m_requests, [&](const KnownDevice& d) {
        return d.id != request.id && request.fingerprint && d.fingerprint == request.fingerprint;
    });
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
                           [&](const KnownDevice& d) { return d.id == request.id; });
    if (it != m_requests.end()) {
        *it = request;
    } else {
        if (m_requests.size() >= kMaxRequests) {
            m_requests.erase(
                std::min_element(m_requests.begin(), m_requests.end(),
                                 [](const KnownDevice& a, const KnownDevice& b) {
                                     return a.lastSeen.value_or(Date::distantPast()).seconds <
                                            b.lastSeen.value_or(Date::distantPast()).seconds;
                                 }));
        }
        m_requests.push_back(request);
    }
    Q_EMIT requestsChanged();
    return false;
}

void DeviceAdmission::handlePeersChanged(const QList<Peer>& peers) {
    const QSet<Peer> connected(peers.begin(), peers.end());
    const Date at = now();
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
    save();
}

bool DeviceAdmission::isAdmitted(const Peer& peer) const {
    auto it = m_peerDevices.find(peer);
    if (it == m_peerDevices.end())
        return false;
    const KnownDevice* device = knownDevice(it->second.toStdString());
    return device && device->allowed;
}

std::vector<Peer> DeviceAdmission::admittedPeers() const {
    std::vector<Peer> peers;
    for (const auto& [peer, id] : m_peerDevices) {
        if (isAdmitted(peer))
            peers.push_back(peer);
    }
    return peers;
}

QStringList DeviceAdmission::connectedDeviceNames() const {
    QStringList names;
    for (const auto& d : m_knownDevices) {
        if (m_connectedIDs.contains(QString::fromStdString(d.id)))
            names.append(QString::fromStdString(d.name));
    }
    return names;
}

void DeviceAdmission::allowRequest(const QString& id) {
    decideRequest(id, true);
}

void DeviceAdmission::denyRequest(const QString& id) {
    decideRequest(id, false);
}

void DeviceAdmission::decideRequest(const QString& id, bool allowed) {
    const std::string key = id.toStdString();
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
                           [&](const KnownDevice& d) { return d.id == key; });
    if (it == m_requests.end())
        return;
    KnownDevice device = *it;
    std::erase_if(m_requests, [&](const KnownDevice& d) { return d.id == key; });
    Q_EMIT requestsChanged();
    device.allowed = allowed;
    device.verificationCode.clear();
    // Only an allowed device is pinned to the certificate it came with; nothing vouches for a
    // refused one's.
    if (!allowed)
        device.fingerprint.reset();
    setKnownDevice(device);
}

void DeviceAdmission::disconnectPeersOf(const QString& id) {
    std::vector<Peer> peers;
    for (const auto& [peer, deviceID] : m_peerDevices) {
        if (deviceID == id)
            peers.push_back(peer);
    }
    if (!m_disconnectPeer)
        return;
    for (const Peer& peer : peers)
        m_disconnectPeer(peer);
}

void DeviceAdmission::disconnectDevice(const QString& id) {
    const KnownDevice* found = knownDevice(id.toStdString());
    if (!found)
        return;
    KnownDevice device = *found;
    device.allowed = false;
    setKnownDevice(device);
    disconnectPeersOf(id);
}

void DeviceAdmission::reconnectDevice(const QString& id) {
    const KnownDevice* found = knownDevice(id.toStdString());
    if (!found)
        return;
    KnownDevice device = *found;
    device.allowed = true;
    setKnownDevice(device);
}

void DeviceAdmission::forgetDevice(const QString& id) {
    const std::string key = id.toStdString();
    if (std::erase_if(m_knownDevices, [&](const KnownDevice& d) { return d.id == key; }) > 0)
        Q_EMIT knownDevicesChanged();
    save();
    disconnectPeersOf(id);
}

void DeviceAdmission::expireRequests() {
    const Date at = now();
    const auto before = m_requests.size();
    std::erase_if(m_requests, [&](const KnownDevice& d) {
        return at.seconds - d.lastSeen.value_or(Date::distantPast()).seconds >
               m_options.requestLifetimeSeconds;
    });
    if (m_requests.size() != before)
        Q_EMIT requestsChanged();
}

}  // namespace velmora
