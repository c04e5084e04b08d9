#pragma once
// Which display devices may use the companion: the remembered devices (devices.json), the
// requests waiting for the user's decision, the certificate each allowed device is pinned to,
// and which peer sessions belong to which device.
//
// A device is identified by the deviceID of the DeviceIntro it invites with, never by its peer.
// An invitation from an allowed device is accepted, from a refused one declined silently, from
// an unknown one declined and listed as a request (one per device id) until the user decides or
// it has not asked again for requestLifetimeSeconds. A waiting request is bound to the
// certificate that made it (another certificate asking with its id is refused and logged) and
// carries that certificate's verification code. An allowed device is pinned to the SHA-256 of
// the certificate it presented; another certificate claiming its id is refused. Ids holding
// control or format characters are refused.
// What strangers can cost is bounded: an id over 128 bytes is refused, names are cleaned and
// cut (cleanDeviceName), at most 32 requests wait (the one that asked longest ago gives way),
// one per device id and one per certificate, and a refused device's invitation changes nothing.
//
// Ownership: owned by the application; borrows the store. The peer link is not held: whoever
// wires the link passes invitations and peer lists in, and gives a function that drops a peer.
// Thread: main only.
// Failure: decisions about unknown ids do nothing; save failures are the store's to report.

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/core/known_device.h"
#include "kit/link/peer.h"
#include "kit/model/date.h"

namespace velmora {

class CompanionStore;

// A name a device introduced itself with, as it is shown and stored: control and direction
// characters become spaces, white space is collapsed and trimmed, and it is cut to 63 bytes at
// a character boundary; "Unnamed display" when nothing is left.
std::string cleanDeviceName(const std::string& given);

struct AdmissionOptions {
    // The time requests and last-seen dates are measured against.
    std::function<Date()> clock = [] { return Date::now(); };
    // How often waiting requests are checked, and how long one lives after its last invitation.
    std::chrono::milliseconds expiryInterval{10000};
    double requestLifetimeSeconds = 30;
    // How long an accepted peer counts as admitted before its session is reported connected.
    double acceptedPeerGraceSeconds = 30;
};

class DeviceAdmission final : public QObject {
    Q_OBJECT

  public:
    using DisconnectPeer = std::function<void(const Peer& peer)>;

    // Reads devices.json (unreadable: no devices).
    DeviceAdmission(CompanionStore& store, AdmissionOptions options = {},
                    QObject* parent = nullptr);

    // How a peer is dropped (the link's disconnect); nothing is dropped until it is set.
    void setDisconnectPeer(DisconnectPeer disconnect) { m_disconnectPeer = std::move(disconnect); }
    // Starts the periodic expiry of waiting requests.
    void start();

    const std::vector<KnownDevice>& knownDevices() const { return m_knownDevices; }
    const std::vector<KnownDevice>& requests() const { return m_requests; }
    const QSet<QString>& connectedIDs() const { return m_connectedIDs; }
    const KnownDevice* knownDevice(const std::string& id) const;
    // Names of the remembered devices that are connected, in the remembered order.
    QStringList connectedDeviceNames() const;

    // The link's invitation check: true to accept the peer.
    bool handleInvitation(const Peer& peer, const std::optional<std::string>& context,
                          const QByteArray& certificateSha256);
    // The link's list of connected peers changed.
    void handlePeersChanged(const QList<Peer>& peers);
    // Drops waiting requests that have not asked again within their lifetime.
    void expireRequests();

    // True when the peer was accepted for a device that is still allowed.
    bool isAdmitted(const Peer& peer) const;
    // Every peer that isAdmitted.
    std::vector<Peer> admittedPeers() const;

    // The user's decisions.
    void allowRequest(const QString& id);
    void denyRequest(const QString& id);
    void disconnectDevice(const QString& id);
    void reconnectDevice(const QString& id);
    void forgetDevice(const QString& id);

  Q_SIGNALS:
    void knownDevicesChanged();
    void requestsChanged();
    void connectedIDsChanged();

  private:
    Date now() const { return m_options.clock(); }
    void decideRequest(const QString& id, bool allowed);
    void setKnownDevice(const KnownDevice& device);  // replace by id in place, or append
    void disconnectPeersOf(const QString& id);
    void save();

    CompanionStore& m_store;
    AdmissionOptions m_options;
    DisconnectPeer m_disconnectPeer;
    std::vector<KnownDevice> m_knownDevices;
    std::vector<KnownDevice> m_requests;
    QSet<QString> m_connectedIDs;
    std::map<Peer, QString> m_peerDevices;
    // Accepted peers whose session has not been reported connected yet, with the acceptance time.
    std::map<Peer, Date> m_acceptedPending;
    QTimer m_expiryTimer;
};

}  // namespace velmora
