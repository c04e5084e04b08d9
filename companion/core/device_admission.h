#pragma once
// Which display devices may use the companion: the remembered devices (devices.json), the
// requests waiting for the user's decision, the certificate each allowed device is pinned to,
// and which peer sessions belong to which device.
//
// A device is identified by the deviceID of the DeviceIntro it invites with, never by its peer,
// and a claim to an id by the certificate it comes with. An invitation from an allowed device is
// accepted; from a certificate refused for that id declined ("refused"); from anyone else
// declined ("waiting") and listed as a request of that id and certificate until the user decides
// or it has not asked again for requestLifetimeSeconds. Two certificates asking with one id are
// two requests, the later marked as a second claim; denying one refuses that certificate only,
// allowing one pins the id to it and drops the other claims. An allowed device pinned to a
// certificate refuses every other. Each request has a random nonce, sent with its declines, and
// the verification code made from it and both certificates. Ids that are empty, blank, over 128
// bytes or hold control or format characters are refused.
// What strangers can cost is bounded, and never at a waiting request's expense: at most 32
// requests wait, 8 from one address, an address makes at most 16 new requests a minute, and a
// certificate has one request (one inventing ids replaces its own); past that an invitation is
// declined ("tooManyRequests"). Names are cleaned and cut (cleanDeviceName); a refused device's
// invitation changes nothing.
//
// Ownership: owned by the application; borrows the store. The peer link is not held: whoever
// wires the link passes invitations and peer lists in, and gives a function that drops a peer.
// Thread: main only.
// Failure: the user's decisions are saved before they take effect: when devices.json cannot be
// written they change nothing and return why. Other writes (a new name, last-seen dates) are the
// store's to report.

#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/core/known_device.h"
#include "kit/link/invitation_answer.h"
#include "kit/link/peer.h"
#include "kit/model/date.h"
#include "kit/model/result.h"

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

// An invitation as the link reports it.
struct Invitation {
    Peer peer;
    std::optional<std::string> context;  // the DeviceIntro JSON
    QByteArray certificateSha256;        // of the device's certificate
    QByteArray hostCertificateSha256;    // of the companion's, for the verification code
    QHostAddress address;                // where it came from; null: unknown
};

// Why a decision of the user was not carried out.
struct DecisionError {
    enum class Code {
        NotFound,   // no such request (with that code) or known device
        Ambiguous,  // several requests use the id: the code must say which
        NotSaved,   // devices.json could not be written; nothing changed
    };
    Code code;
    // NotSaved: "couldn't save devices.json: <the system's reason>"; otherwise empty.
    std::string reason;
};
using Decision = Result<void, DecisionError>;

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

    // The link's invitation check.
    InvitationAnswer handleInvitation(const Invitation& invitation);
    // The same without an address or the companion's certificate (tests).
    InvitationAnswer handleInvitation(const Peer& peer, const std::optional<std::string>& context,
                                      const QByteArray& certificateSha256);
    // The link's list of connected peers changed.
    void handlePeersChanged(const QList<Peer>& peers);
    // Drops waiting requests that have not asked again within their lifetime.
    void expireRequests();

    // True when the peer was accepted for a device that is still allowed.
    bool isAdmitted(const Peer& peer) const;
    // Every peer that isAdmitted.
    std::vector<Peer> admittedPeers() const;

    // The user's decisions. A request is named by its id and, when several wait with that id,
    // by its verification code (spaces and dashes do not count).
    Decision allowRequest(const QString& id, const QString& code = {});
    Decision denyRequest(const QString& id, const QString& code = {});
    Decision disconnectDevice(const QString& id);
    Decision reconnectDevice(const QString& id);
    // Removes the device and every request with its id, and drops its connections.
    Decision forgetDevice(const QString& id);

  Q_SIGNALS:
    void knownDevicesChanged();
    void requestsChanged();
    void connectedIDsChanged();

  private:
    Date now() const { return m_options.clock(); }
    Decision decideRequest(const QString& id, const QString& code, bool allowed);
    // Saves `devices` and only then makes them the remembered devices.
    Decision commit(std::vector<KnownDevice> devices);
    void setKnownDevice(const KnownDevice& device);  // replace by id in place, or append
    void disconnectPeersOf(const QString& id);
    void save();
    InvitationAnswer listRequest(KnownDevice request, const Invitation& invitation);
    bool mayAddRequest(const QString& address, double at);

    CompanionStore& m_store;
    AdmissionOptions m_options;
    DisconnectPeer m_disconnectPeer;
    std::vector<KnownDevice> m_knownDevices;
    std::vector<KnownDevice> m_requests;
    QSet<QString> m_connectedIDs;
    std::map<Peer, QString> m_peerDevices;
    // Accepted peers whose session has not been reported connected yet, with the acceptance time.
    std::map<Peer, Date> m_acceptedPending;
    // Times of the new requests of each address within the last minute.
    std::map<QString, std::deque<double>> m_newRequestTimes;
    QTimer m_expiryTimer;
};

}  // namespace velmora
