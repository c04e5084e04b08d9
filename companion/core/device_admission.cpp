#include "companion/core/device_admission.h"

#include <QRandomGenerator>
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
// Waiting requests at most, from one address, and claiming one id. A waiting request never gives
// way to a newer one from another certificate: that would let a stranger push the real device's
// request out and ask again in its place. Newcomers past the bounds are declined instead.
constexpr std::size_t kMaxRequests = 32;
constexpr std::size_t kMaxRequestsPerAddress = 4;
constexpr std::size_t kMaxClaimsPerID = 4;
// New requests an address may make in a minute, and how often an id may be claimed anew: each is
// one more code that a stranger could hope to match with the one a display shows.
constexpr std::size_t kMaxNewRequestsPerMinute = 16;
constexpr std::size_t kMaxNewClaimsPerIDPerMinute = 2;
constexpr double kRateWindowSeconds = 60;
// Addresses and ids whose recent requests are counted; past it the one counted least recently is
// forgotten.
constexpr std::size_t kMaxCountedKeys = 4096;
// Certificates remembered as refused under one id; the oldest is forgotten first.
constexpr std::size_t kMaxRefusedCertificates = 16;

std::string hex(const QByteArray& bytes) {
    return bytes.toHex().toStdString();
}

QByteArray unhex(const std::string& text) {
    return QByteArray::fromHex(QByteArray::fromStdString(text));
}

QByteArray randomNonce() {
    QByteArray nonce(static_cast<qsizetype>(kCodeNonceBytes), Qt::Uninitialized);
    QRandomGenerator::system()->generate(nonce.begin(), nonce.end());
    return nonce;
}

std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()),
            static_cast<std::size_t>(b.size())};
}

// Whether the id holds nothing but white space (after the checks for control characters).
bool isBlank(const std::string& id) {
    return QString::fromUtf8(id.data(), static_cast<qsizetype>(id.size())).trimmed().isEmpty();
}

// Whether a refused device refuses this certificate.
bool refuses(const KnownDevice& device, const std::string& fingerprint) {
    // Written before refusals named a certificate: refuses them all. So does an invitation
    // without a certificate, which nothing could tell apart.
    if (!device.fingerprint && device.refusedFingerprints.empty())
        return true;
    if (fingerprint.empty())
        return true;
    return device.fingerprint == fingerprint ||
           std::find(device.refusedFingerprints.begin(), device.refusedFingerprints.end(),
                     fingerprint) != device.refusedFingerprints.end();
}

std::string digitsOf(const QString& code) {
    std::string out;
    for (QChar c : code) {
        if (!c.isSpace() && c != QLatin1Char('-'))
            out += static_cast<char>(c.toLatin1());
    }
    return out;
}

bool isControlOrBidi(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

RecentEvents::RecentEvents(std::size_t limit, double windowSeconds, std::size_t maxKeys)
    : m_limit(limit), m_window(windowSeconds), m_maxKeys(std::max<std::size_t>(1, maxKeys)) {}

void RecentEvents::drop(Entry& entry, double at) {
    while (!entry.times.empty() && at - entry.times.front() > m_window)
        entry.times.pop_front();
}

bool RecentEvents::allows(const QString& key, double at) {
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return m_limit > 0;
    drop(it->second, at);
    return it->second.times.size() < m_limit;
}

void RecentEvents::record(const QString& key, double at) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        while (m_entries.size() >= m_maxKeys) {
            m_entries.erase(m_order.front());
            m_order.pop_front();
        }
        it = m_entries.emplace(key, Entry{{}, m_order.insert(m_order.end(), key)}).first;
    } else {
        m_order.splice(m_order.end(), m_order, it->second.order);
    }
    it->second.times.push_back(at);
}

void RecentEvents::expire(double at) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        drop(it->second, at);
        if (it->second.times.empty()) {
            m_order.erase(it->second.order);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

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
    : QObject(parent),
      m_store(store),
      m_options(std::move(options)),
      m_addressRates(kMaxNewRequestsPerMinute, kRateWindowSeconds, kMaxCountedKeys),
      m_idRates(kMaxNewClaimsPerIDPerMinute, kRateWindowSeconds, kMaxCountedKeys) {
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

Decision DeviceAdmission::commit(std::vector<KnownDevice> devices) {
    if (auto saved = m_store.saveDevices(devices); !saved) {
        return unexpected(
            DecisionError{DecisionError::Code::NotSaved,
                          "couldn't save devices.json: " + saved.error().reason.toStdString()});
    }
    if (devices != m_knownDevices) {
        m_knownDevices = std::move(devices);
        Q_EMIT knownDevicesChanged();
    }
    return {};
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

InvitationAnswer DeviceAdmission::handleInvitation(const Peer& peer,
                                                   const std::optional<std::string>& context,
                                                   const QByteArray& certificateSha256) {
    // As the display would: it announces the exchange, and sends its value once it holds the
    // commitment.
    const std::optional<std::string> announced =
        context ? std::optional<std::string>(withInviteCode(*context, {})) : std::nullopt;
    InvitationAnswer answer =
        handleInvitation(Invitation{peer, announced, certificateSha256, {}, {}});
    if (answer.reason != DeclineReason::Waiting || !answer.hostNonce.isEmpty() || !context)
        return answer;
    const QByteArray zeros(static_cast<qsizetype>(kCodeNonceBytes), '\0');
    return handleInvitation(
        Invitation{peer, withInviteCode(*context, zeros), certificateSha256, {}, {}});
}

InvitationAnswer DeviceAdmission::handleInvitation(const Invitation& invitation) {
    auto intro = DeviceIntro::decode(invitation.context);
    if (!intro || intro->deviceID.size() > kMaxDeviceIDBytes)
        return false;
    // An id is an identifier, not text to be shown cleaned: one that could reorder or hide what
    // surrounds it on a terminal or in the panel (U+202E, U+2066, a line break, ...) is refused,
    // and so is one that shows as nothing at all.
    if (text::hasControlOrFormatCharacter(intro->deviceID)) {
        std::fprintf(stderr,
                     "Velmora: refused a device whose id contains control or format characters\n");
        return false;
    }
    if (isBlank(intro->deviceID)) {
        std::fprintf(stderr, "Velmora: refused a device whose id is only white space\n");
        return false;
    }
    intro->name = cleanDeviceName(intro->name);
    const std::string fingerprint = hex(invitation.certificateSha256);
    const QString printableID = QString::fromStdString(intro->deviceID);

    if (const KnownDevice* found = knownDevice(intro->deviceID)) {
        KnownDevice device = *found;
        if (!device.allowed) {
            // A refusal belongs to the certificate it was given to: another certificate asking
            // with the id is listed (as a second claim), so a stranger denied first does not
            // lock the real device out.
            if (refuses(device, fingerprint))
                return InvitationAnswer::declined(DeclineReason::Refused);
            KnownDevice request{intro->deviceID, intro->name, false, now(),
                                std::optional<std::string>(fingerprint)};
            return listRequest(std::move(request), invitation);
        }
        // The device is who it claims only with the certificate it was allowed with. Another
        // peer claiming its identifier is refused and lists no request.
        if (device.fingerprint && !fingerprint.empty() && *device.fingerprint != fingerprint) {
            std::fprintf(
                stderr,
                "Velmora: refused device %s: its certificate is not the one it was allowed with\n",
                printableID.toLocal8Bit().constData());
            return InvitationAnswer::declined(DeclineReason::Refused);
        }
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
        m_peerDevices[invitation.peer] = QString::fromStdString(device.id);
        m_acceptedPending[invitation.peer] = now();
        return true;
    }

    KnownDevice request{
        intro->deviceID, intro->name, false, now(),
        fingerprint.empty() ? std::nullopt : std::optional<std::string>(fingerprint)};
    return listRequest(std::move(request), invitation);
}

InvitationAnswer DeviceAdmission::listRequest(KnownDevice request, const Invitation& invitation) {
    const double at = request.lastSeen->seconds;
    const QString address = invitation.address.isNull() ? QString() : invitation.address.toString();
    request.address = address.toStdString();
    const auto sameClaim = [&](const KnownDevice& d) {
        return d.id == request.id && d.fingerprint == request.fingerprint;
    };
    auto it = std::find_if(m_requests.begin(), m_requests.end(), sameClaim);
    if (it != m_requests.end()) {
        // The same device asking again: its request keeps its exchange and code, and is fresh.
        it->name = request.name;
        it->lastSeen = request.lastSeen;
        it->address = request.address;
        const InvitationAnswer answer = continueExchange(*it, invitation);
        Q_EMIT requestsChanged();
        return answer;
    }
    // One request per certificate: one inventing ids replaces its own request. It is the same
    // asker, so nobody else's request gives way.
    const auto ownOther = [&](const KnownDevice& d) {
        return request.fingerprint && d.fingerprint == request.fingerprint;
    };
    const auto count = [&](const auto& matches) {
        return static_cast<std::size_t>(
            std::count_if(m_requests.begin(), m_requests.end(),
                          [&](const KnownDevice& d) { return !ownOther(d) && matches(d); }));
    };
    const std::size_t others = count([](const KnownDevice&) { return true; });
    const std::size_t fromAddress = address.isEmpty() ? 0 : count([&](const KnownDevice& d) {
        return d.address == request.address;
    });
    const std::size_t claims = count([&](const KnownDevice& d) { return d.id == request.id; });
    if (others >= kMaxRequests || fromAddress >= kMaxRequestsPerAddress ||
        claims >= kMaxClaimsPerID || !mayAddRequest(address, request.id, at)) {
        return InvitationAnswer::declined(DeclineReason::TooManyRequests);
    }
    std::erase_if(m_requests, ownOther);

    request.secondClaim = knownDevice(request.id) != nullptr || claims > 0;
    if (request.secondClaim) {
        std::fprintf(stderr,
                     "Velmora: device %s asks with another certificate; listed as a second "
                     "claim to its id\n",
                     QString::fromStdString(request.id).toLocal8Bit().constData());
    }
    // A value the display sends with the invitation that lists its request was not drawn after
    // this request's commitment, so it is not taken: the exchange begins with the commitment.
    request.needsUpdate = readInviteCode(invitation.context).version < kCodeExchangeVersion;
    if (!request.needsUpdate && invitation.certificateSha256.size() == 32)
        startExchange(request, invitation);
    m_requests.push_back(std::move(request));
    Q_EMIT requestsChanged();
    const KnownDevice& listed = m_requests.back();
    if (listed.needsUpdate)
        return InvitationAnswer::declined(DeclineReason::UpdateDisplay);
    return InvitationAnswer::declined(DeclineReason::Waiting, unhex(listed.commitment));
}

void DeviceAdmission::startExchange(KnownDevice& request, const Invitation& invitation) {
    // Without the companion's own certificate (tests), the device's stands in for it.
    const QByteArray host = invitation.hostCertificateSha256.size() == 32
                                ? invitation.hostCertificateSha256
                                : invitation.certificateSha256;
    const QByteArray nonce = randomNonce();
    const auto commitment =
        codeCommitment(bytesOf(host), bytesOf(invitation.certificateSha256), bytesOf(nonce));
    request.hostNonce = hex(nonce);
    request.commitment = commitment
                             ? hex(QByteArray(reinterpret_cast<const char*>(commitment->data()),
                                              static_cast<qsizetype>(commitment->size())))
                             : std::string();
    request.deviceNonce.clear();
    request.verificationCode.clear();
    request.needsUpdate = false;
}

InvitationAnswer DeviceAdmission::continueExchange(KnownDevice& request,
                                                   const Invitation& invitation) {
    const InviteCode code = readInviteCode(invitation.context);
    const double at = request.lastSeen->seconds;
    if (code.version < kCodeExchangeVersion) {
        // Asking now without the exchange (its software was replaced by an older one): nothing it
        // shows can be checked.
        request.needsUpdate = true;
        request.hostNonce.clear();
        request.commitment.clear();
        request.deviceNonce.clear();
        request.verificationCode.clear();
        return InvitationAnswer::declined(DeclineReason::UpdateDisplay);
    }
    if (invitation.certificateSha256.size() != 32)
        return InvitationAnswer::declined(DeclineReason::Waiting);  // no certificate to bind to
    if (request.needsUpdate || request.commitment.empty()) {
        // Updated since it was listed: its exchange begins now, as a new request would.
        if (!mayAddRequest(QString::fromStdString(request.address), request.id, at))
            return InvitationAnswer::declined(DeclineReason::TooManyRequests);
        startExchange(request, invitation);
        return InvitationAnswer::declined(DeclineReason::Waiting, unhex(request.commitment));
    }
    const QByteArray commitment = unhex(request.commitment);
    if (code.deviceNonce.isEmpty())
        return InvitationAnswer::declined(DeclineReason::Waiting, commitment);
    const std::string deviceNonce = hex(code.deviceNonce);
    if (request.deviceNonce.empty()) {
        // The display's value, drawn after it had our commitment: the code is fixed now.
        const QByteArray host = invitation.hostCertificateSha256.size() == 32
                                    ? invitation.hostCertificateSha256
                                    : invitation.certificateSha256;
        request.deviceNonce = deviceNonce;
        request.verificationCode =
            exchangeVerificationCode(bytesOf(host), bytesOf(invitation.certificateSha256),
                                     bytesOf(unhex(request.hostNonce)), bytesOf(code.deviceNonce));
    } else if (request.deviceNonce != deviceNonce) {
        // Another value (a display that restarted and lost its own): a new exchange, and a new
        // code, which counts as a new request. Our value was revealed for the old one, so it is
        // drawn afresh.
        if (!mayAddRequest(QString::fromStdString(request.address), request.id, at))
            return InvitationAnswer::declined(DeclineReason::TooManyRequests);
        startExchange(request, invitation);
        return InvitationAnswer::declined(DeclineReason::Waiting, unhex(request.commitment));
    }
    return InvitationAnswer::declined(DeclineReason::Waiting, commitment, unhex(request.hostNonce));
}

bool DeviceAdmission::mayAddRequest(const QString& address, const std::string& id, double at) {
    const QString key = QString::fromStdString(id);
    if (!m_idRates.allows(key, at))
        return false;
    if (!address.isEmpty() && !m_addressRates.allows(address, at))
        return false;
    m_idRates.record(key, at);
    if (!address.isEmpty())
        m_addressRates.record(address, at);
    return true;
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

Decision DeviceAdmission::allowRequest(const QString& id, const QString& code) {
    return decideRequest(id, code, true);
}

Decision DeviceAdmission::denyRequest(const QString& id, const QString& code) {
    return decideRequest(id, code, false);
}

Decision DeviceAdmission::decideRequest(const QString& id, const QString& code, bool allowed) {
    const std::string key = id.toStdString();
    const std::string digits = digitsOf(code);
    std::vector<KnownDevice> claims;
    for (const KnownDevice& r : m_requests) {
        if (r.id == key &&
            (digits.empty() || digitsOf(QString::fromStdString(r.verificationCode)) == digits))
            claims.push_back(r);
    }
    if (claims.empty())
        return unexpected(DecisionError{DecisionError::Code::NotFound, {}});
    if (claims.size() > 1)
        return unexpected(DecisionError{DecisionError::Code::Ambiguous, {}});
    const KnownDevice& request = claims.front();
    if (allowed) {
        // Allowing is safe only once the person could compare a code the companion and the
        // display made together. A display that cannot make one may be shown any code by a
        // stranger posing as a companion, who could then be allowed in its place: while such a
        // display asks with the id, no claim to it is allowed.
        const bool uncheckable =
            std::any_of(m_requests.begin(), m_requests.end(),
                        [&](const KnownDevice& r) { return r.id == key && r.needsUpdate; });
        if (uncheckable) {
            return unexpected(DecisionError{
                DecisionError::Code::NotCheckable,
                "a display asking with this id runs software too old to show a code this "
                "computer can check; update it first"});
        }
        if (request.verificationCode.empty()) {
            return unexpected(
                DecisionError{DecisionError::Code::NotCheckable,
                              "the request has no code yet; allow it once the display shows one"});
        }
    }

    std::vector<KnownDevice> devices = m_knownDevices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const KnownDevice& d) { return d.id == key; });
    KnownDevice device = it != devices.end() ? *it : KnownDevice{};
    if (allowed) {
        // Pinned to this certificate; refusals of other certificates are kept for when it is
        // disconnected.
        device = KnownDevice{request.id, request.name, true, request.lastSeen, request.fingerprint};
        if (it != devices.end()) {
            device.refusedFingerprints = it->refusedFingerprints;
            if (!it->allowed && it->fingerprint && it->fingerprint != request.fingerprint)
                device.refusedFingerprints.push_back(*it->fingerprint);
            if (device.refusedFingerprints.size() > kMaxRefusedCertificates)
                device.refusedFingerprints.erase(device.refusedFingerprints.begin());
        }
    } else if (it == devices.end()) {
        device =
            KnownDevice{request.id, request.name, false, request.lastSeen, request.fingerprint};
    } else if (request.fingerprint) {
        // Another certificate refused under an id already remembered.
        device.refusedFingerprints.push_back(*request.fingerprint);
        if (device.refusedFingerprints.size() > kMaxRefusedCertificates)
            device.refusedFingerprints.erase(device.refusedFingerprints.begin());
        device.lastSeen = request.lastSeen;
    }
    if (it != devices.end())
        *it = device;
    else
        devices.push_back(device);
    if (auto saved = commit(std::move(devices)); !saved)
        return saved;
    // Allowed: the id is pinned, so the other claims to it would only be refused.
    std::erase_if(m_requests, [&](const KnownDevice& d) {
        return d.id == key && (allowed || d.fingerprint == request.fingerprint);
    });
    Q_EMIT requestsChanged();
    return {};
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

Decision DeviceAdmission::disconnectDevice(const QString& id) {
    std::vector<KnownDevice> devices = m_knownDevices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const KnownDevice& d) { return d.id == id.toStdString(); });
    if (it == devices.end())
        return unexpected(DecisionError{DecisionError::Code::NotFound, {}});
    it->allowed = false;
    if (auto saved = commit(std::move(devices)); !saved)
        return saved;
    disconnectPeersOf(id);
    return {};
}

Decision DeviceAdmission::reconnectDevice(const QString& id) {
    std::vector<KnownDevice> devices = m_knownDevices;
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const KnownDevice& d) { return d.id == id.toStdString(); });
    if (it == devices.end())
        return unexpected(DecisionError{DecisionError::Code::NotFound, {}});
    it->allowed = true;
    return commit(std::move(devices));
}

Decision DeviceAdmission::forgetDevice(const QString& id) {
    const std::string key = id.toStdString();
    std::vector<KnownDevice> devices = m_knownDevices;
    const bool known =
        std::erase_if(devices, [&](const KnownDevice& d) { return d.id == key; }) > 0;
    const bool waiting = std::any_of(m_requests.begin(), m_requests.end(),
                                     [&](const KnownDevice& d) { return d.id == key; });
    if (!known && !waiting)
        return unexpected(DecisionError{DecisionError::Code::NotFound, {}});
    if (known) {
        if (auto saved = commit(std::move(devices)); !saved)
            return saved;
    }
    // Every claim to the id goes: the next invitation of each starts afresh.
    if (std::erase_if(m_requests, [&](const KnownDevice& d) { return d.id == key; }) > 0)
        Q_EMIT requestsChanged();
    disconnectPeersOf(id);
    return {};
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
    m_addressRates.expire(at.seconds);
    m_idRates.expire(at.seconds);
}

}  // namespace velmora
